#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Every function and variable the installed headers declare has a section-3 page that man finds
# in the installed tree (`man -M <tree>/share/man -w 3 <name>`); the test names each one without.
# The names are read from the headers as the C compiler's preprocessor gives them, as C: the
# C++-only template tolv::join in support/join.h is described on join_strings(3) and needs no
# page of its own. The list proves itself against the installed archive: each name in it is
# defined there, and each C symbol defined there is in it or declared in a private header.
# Arguments: installed prefix dir, scratch dir, C compiler, nm,
# source dir.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
root=$1 scratch=$2 cc=$3 nm=$4 source=$5
need_tool man man-db
staged_man3 "$root"
fresh_dir "$scratch"
include=$root/include

names=$scratch/declared
: >"$names"
while IFS= read -r header; do
  "$cc" -E -x c -I"$include" "$include/$header" >"$scratch/preprocessed" \
    || fail "<$header> does not preprocess as C"
  awk -v under="$include/tolv/" -f "$here/declarations.awk" "$scratch/preprocessed" >>"$names"
done < <(cd "$include" && find tolv -name '*.h' | sort)
sort -u -o "$names" "$names"

# The list itself, against the archive: a type, enumerator or member taken for a name is defined
# nowhere, and a function or variable the reading missed is defined there but not listed.
archive=$(find "$root" -name libtolv.a | head -1)
[ -n "$archive" ] || fail "no libtolv.a under $root"
"$nm" -g --defined-only "$archive" | awk 'NF == 3 && $2 ~ /^[TDRBGSV]$/ && $3 !~ /^_Z/ { print $3 }' \
  | sort -u >"$scratch/defined"
undefined=$(comm -23 "$names" "$scratch/defined")
[ -z "$undefined" ] || fail "declared in the headers but not defined in libtolv.a: $(echo $undefined)"
unlisted=()
while IFS= read -r name; do
  grep -qw -- "$name" "$source"/*/*_private.h || unlisted+=("$name")
done < <(comm -13 "$names" "$scratch/defined")
[ ${#unlisted[@]} -eq 0 ] \
  || fail "defined in libtolv.a, declared in no private header, yet missing from the list: ${unlisted[*]}"

missing=()
while IFS= read -r name; do
  man -M "$mandir" -w 3 "$name" >/dev/null 2>&1 || missing+=("$name")
done <"$names"
if [ ${#missing[@]} -gt 0 ]; then
  fail "$(wc -l <"$names") names declared in the installed headers; ${#missing[@]} have no page that man -M $mandir -w 3 finds: ${missing[*]}"
fi
echo "each of the $(wc -l <"$names") functions and variables of the installed headers has a page"
