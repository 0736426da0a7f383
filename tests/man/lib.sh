# SPDX-License-Identifier: BSD-2-Clause
# Shared by the manual page tests (sourced).
. "$(dirname "${BASH_SOURCE[0]}")/../install/lib.sh"

# Skips the test on a machine without a tool that scripts/deps installs.
need_tool() {
  command -v "$1" >/dev/null \
    || { echo "SKIP: $1 is not installed (Debian: $2; bash scripts/deps installs it)"; exit 77; }
}

# The section-3 folder of the tree installed under $1 (share/man/man3 unless the build chose
# another manual folder): sets mandir, man3, pages (the regular files: each page once, links
# left out) and names (every name man 3 finds there: pages and links to them).
staged_man3() {
  local root=$1 path
  man3=$(find "$root" -type d -path '*/man/man3' | head -1)
  [ -n "$man3" ] || fail "no man/man3 folder under $root: no section-3 page was installed"
  mandir=${man3%/man3}
  pages=() names=()
  for path in "$man3"/*.3; do
    [ -e "$path" ] || continue  # a dangling link leads to no page
    names+=("$(basename "$path" .3)")
    if [ -f "$path" ] && [ ! -L "$path" ]; then pages+=("$path"); fi
  done
  [ ${#pages[@]} -gt 0 ] || fail "no page in $man3"
}

# Whether $1 is the name of one of the installed pages or links.
is_ours() {
  local name
  for name in "${names[@]}"; do [ "$name" = "$1" ] && return 0; done
  return 1
}
