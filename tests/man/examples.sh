#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The example of every installed section-3 page is a program that builds and runs as printed: the
# first literal display in EXAMPLES, compiled as C with -Wall -Wextra -Werror against the
# installed tree through pkg-config alone (as a user of the installed library would), must exit
# 0 and, when a second literal display follows, print exactly that on standard output. Every
# page is tried; each failure names its page.
# Arguments: installed prefix dir, scratch dir, C compiler.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
root=$1 scratch=$2 cc=$3
need_tool pkg-config pkg-config
staged_man3 "$root"
fresh_dir "$scratch"
pc=$(find "$root" -name tolv.pc)
[ -n "$pc" ] || fail "no tolv.pc under $root"
export PKG_CONFIG_PATH=${pc%/*}
read -ra cflags <<<"$(pkg-config --cflags tolv)"
read -ra libs <<<"$(pkg-config --libs tolv)"

failures=()
failed() { failures+=("$1"); printf 'FAIL: %s\n' "$1" >&2; }
for page in "${pages[@]}"; do
  name=${page##*/}
  dir=$scratch/${name%.3}
  mkdir -p "$dir"
  status=0
  awk -v program="$dir/example.c" -v output="$dir/expected" -f "$(dirname "$0")/examples.awk" \
    "$page" 2>"$dir/extract.log" || status=$?
  case $status in
    0) ;;
    2) failed "$name: no program in EXAMPLES (a .Bd -literal display)"; continue ;;
    *) failed "$name: its example cannot be taken as printed: $(cat "$dir/extract.log")"; continue ;;
  esac
  if ! "$cc" -Wall -Wextra -Werror "${cflags[@]}" "$dir/example.c" -o "$dir/example" "${libs[@]}" \
      >"$dir/cc.log" 2>&1; then
    failed "$name: its example does not compile ($dir/example.c):"$'\n'"$(cat "$dir/cc.log")"
    continue
  fi
  status=0
  (cd "$dir" && timeout 60 ./example) >"$dir/stdout" 2>"$dir/stderr" </dev/null || status=$?
  if [ $status -ne 0 ]; then
    failed "$name: its example exited with status $status$([ -s "$dir/stderr" ] \
      && printf '; standard error:\n%s' "$(cat "$dir/stderr")")"
    continue
  fi
  if [ -f "$dir/expected" ] && ! cmp -s "$dir/expected" "$dir/stdout"; then
    failed "$name: its example's output differs from the page's (- page, + program):"$'\n'"$(
      diff -u "$dir/expected" "$dir/stdout" | tail -n +3)"
    continue
  fi
  how="exit 0"
  [ -f "$dir/expected" ] && how="exit 0, output as printed"
  echo "${name}: example built and ran ($how)"
done
[ ${#failures[@]} -eq 0 ] || fail "${#failures[@]} of ${#pages[@]} pages' examples failed (above)"
echo "examples of ${#pages[@]} pages built and ran"
