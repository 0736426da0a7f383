#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Each plug-in set against the other compiler's objects: an installation with gcc's plug-in
# given clang-19's bitcode, one with LLVM 19's given gcc's slim objects, and each given its own
# compiler's as the reference. A plug-in reads only its own compiler's objects, so on the other's
# nm must list none of their symbols and ar and ranlib must index none, and no tool may die by a
# signal (the wrapper reports one as "... terminated with signal"). What each tool said, and its
# status, is printed for every case.
# Arguments: build dir, scratch dir, bin dir, plug-in dir, tool dir (install-relative), plug-in
# file name, gcc, its plug-in, clang-19, its plug-in, host ar, host nm, host ranlib.
set -euo pipefail
build=$1 scratch=$2 bin=$3 plugin_dir=$4 tool_dir=$5 plugin_name=$6
declare -A cc=([gcc]=$7 [llvm]=$9) cc_plugin=([gcc]=$8 [llvm]=${10})
host_ar=${11} host_nm=${12} host_ranlib=${13}
declare -A plugin_of=([gcc]="gcc's plug-in" [llvm]="LLVM 19's plug-in") made_by=([gcc]=gcc [llvm]=clang-19)
. "$(dirname "$0")/lib.sh"
for kind in gcc llvm; do need_compiler "$kind" "${cc[$kind]}" "${cc_plugin[$kind]}"; done

rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
printf 'int beta(void);\nint alpha(void) { return beta() + 1; }\n' > alpha.c
printf 'int beta_count = 41;\nint beta(void) { return beta_count; }\n' > beta.c
for kind in gcc llvm; do
  install_tree "$scratch/$kind" "${cc_plugin[$kind]}"
  mkdir -p "objects-$kind"
  (cd "objects-$kind" && "${cc[$kind]}" -flto -O2 -c ../alpha.c ../beta.c)
  lto_objects "$kind" "objects-$kind"/*.o
done

# run NAME COMMAND...: runs it, keeps NAME.out, NAME.status and NAME.err, and fails on
# a death by signal.
run() {
  local name=$1 status=0
  shift
  "$@" >"$name.out" 2>"$name.err" || status=$?
  echo "$status" >"$name.status"
  if [ "$status" -ge 128 ] || grep -q 'terminated with signal' "$name.err"; then
    fail "$case: $name died: status $status, $(cat "$name.err")"
  fi
}
# What a tool said and its status, on one line, with the case's paths left out.
said() {
  local text
  text=$(sed -e "s|$scratch/[^ :]*/||g" "$1.err" | paste -sd ';' -)
  echo "$1: status $(cat "$1.status"), ${text:-no message}"
}
joined() { local text; text=$(paste -sd ';' "$1"); echo "${text:-nothing}"; }
names() { grep -Eq "^$2 in |^[0-9a-f]* *[TD] $2\$" "$1"; }

for installation in gcc llvm; do
  for objects in gcc llvm; do
    case="${plugin_of[$installation]} on ${made_by[$objects]}'s objects"
    wrappers=$scratch/$installation/$bin tools=$scratch/$installation/$tool_dir
    dir=$scratch/case-$installation-$objects
    rm -rf "$dir"
    cp -r "$scratch/objects-$objects" "$dir"
    cd "$dir"
    run nm "$wrappers/tolv-nm" alpha.o
    run ar "$wrappers/tolv-ar" rcs lib.a alpha.o beta.o
    index_of lib.a >ar.index
    "$tools/ar" qcS libq.a alpha.o beta.o
    run ranlib "$wrappers/tolv-ranlib" libq.a
    index_of libq.a >ranlib.index
    # Who read what: nm alpha.o defines alpha; each index names alpha, beta and beta_count.
    claimed=() unread=()
    names nm.out alpha && claimed+=("nm: alpha") || unread+=("nm: alpha")
    for tool in ar ranlib; do
      for symbol in alpha beta beta_count; do
        names $tool.index $symbol && claimed+=("$tool: $symbol") || unread+=("$tool: $symbol")
      done
    done
    if [ "$installation" = "$objects" ]; then
      [ ${#unread[@]} -eq 0 ] || fail "$case: did not read ${unread[*]}; the reference case must read all"
      echo "$case: read (the reference)"
    else
      [ ${#claimed[@]} -eq 0 ] || fail "$case: claimed what it cannot read: ${claimed[*]}"
      echo "$case: $(said nm); listed: $(joined nm.out)"
      echo "  $(said ar); index: $(joined ar.index)"
      echo "  $(said ranlib); index: $(joined ranlib.index)"
    fi
  done
done
