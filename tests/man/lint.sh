#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# mandoc -Tlint has nothing to say about any installed section-3 page (the pipeline's page as
# generated, with its departures table). Two kinds of line concern the machine, not the page,
# and are set aside: mandoc's note that the system's mandoc.db lacks an entry, and a reference to
# a name installed beside the page, which mandoc looks for only in the system's folders.
# Argument: installed prefix dir.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
root=$1
need_tool mandoc mandoc
staged_man3 "$root"

problems=()
for page in "${pages[@]}"; do
  while IFS= read -r line; do
    case $line in
      '') continue ;;
      *"outdated mandoc.db lacks "*" entry, run makewhatis"*) continue ;;
    esac
    # mandoc counts a repeated reference: "... Xr name 3 (2 times)".
    if [[ $line =~ :\ STYLE:\ referenced\ manual\ not\ found:\ Xr\ ([A-Za-z0-9_]+)\ 3(\ \([0-9]+\ times\))?$ ]] \
        && is_ours "${BASH_REMATCH[1]}"; then
      continue
    fi
    problems+=("$line")
  done < <(mandoc -Tlint "$page" 2>&1 || true)
done
if [ ${#problems[@]} -gt 0 ]; then
  printf '%s\n' "${problems[@]}" >&2
  fail "mandoc -Tlint: ${#problems[@]} lines about the pages above"
fi
echo "mandoc -Tlint: nothing to say about ${#pages[@]} pages: ${pages[*]##*/}"
