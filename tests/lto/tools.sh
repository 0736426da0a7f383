#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The wrappers do the job they exist for, for one compiler with its own plug-in installed (gcc
# with its liblto_plugin.so, clang-19 with LLVM 19's LLVMgold.so): the tools read the compiler's
# slim LTO objects, archives get an index naming their symbols, and programs link against them by
# gold and by GNU ld. The control runs the same tools directly, without the plug-in: no symbols,
# no index naming them, and both links fail. A control that does not fail proves that the set-up
# cannot tell, and fails the test. Last, the plug-in's link left dangling, as when its compiler
# is removed: the message each wrapper gives.
# Arguments: build dir, scratch dir, bin dir, plug-in dir, tool dir (install-relative), plug-in
# file name, compiler kind (gcc or llvm), the compiler, its plug-in, host ar, host nm, host ranlib.
set -euo pipefail
build=$1 scratch=$2 bin=$3 plugin_dir=$4 tool_dir=$5 plugin_name=$6 kind=$7 cc=$8 cc_plugin=$9
host_ar=${10} host_nm=${11} host_ranlib=${12}
. "$(dirname "$0")/lib.sh"
need_compiler "$kind" "$cc" "$cc_plugin"
install_tree "$scratch/inst" "$cc_plugin"
work=$scratch/work
rm -rf "$work"
mkdir -p "$work/x"
cd "$work"
printf 'int beta(void);\nint alpha(void) { return beta() + 1; }\n' > alpha.c
printf 'int beta_count = 41;\nint beta(void) { return beta_count; }\n' > beta.c
printf '#include <stdio.h>\nint alpha(void);\nint main(void) { printf("%%d\\n", alpha()); return 0; }\n' > main.c
"$cc" -flto -O2 -c alpha.c beta.c
lto_objects "$kind" alpha.o beta.o

# nm: defined and undefined symbols.
listed=$("$wrappers/tolv-nm" alpha.o) || fail "tolv-nm alpha.o failed"
grep -Eq '^[0-9a-f]* *T alpha$' <<<"$listed" || fail "tolv-nm alpha.o lists no alpha: $listed"
grep -Eq '^ *U beta$' <<<"$listed" || fail "tolv-nm alpha.o lists no undefined beta: $listed"

# ar rcs writes the index; ranlib indexes an archive made without one; ar x gives the bytes back.
expected_index=$'alpha in alpha.o\nbeta_count in beta.o\nbeta in beta.o'
sorted() { sort <<<"$1"; }
"$wrappers/tolv-ar" rcs libab.a alpha.o beta.o
[ "$(sorted "$(index_of libab.a)")" = "$(sorted "$expected_index")" ] \
  || fail "tolv-ar rcs wrote the index: $(index_of libab.a)"
"$tools/ar" qS libq.a alpha.o beta.o
[ -z "$(index_of libq.a)" ] || fail "ar qS wrote an index"
"$wrappers/tolv-ranlib" libq.a
[ "$(sorted "$(index_of libq.a)")" = "$(sorted "$expected_index")" ] \
  || fail "tolv-ranlib wrote the index: $(index_of libq.a)"
(cd x && "$wrappers/tolv-ar" x ../libab.a beta.o)
cmp beta.o x/beta.o || fail "ar x gave back other bytes"

link() {  # LINKER ARCHIVE: links main.c against the archive, runs the program
  "$cc" -flto -O2 -fuse-ld="$1" main.c "$2" -o "main-$1" 2>"link-$1.log" && [ "$("./main-$1")" = 42 ]
}
for linker in gold bfd; do
  for archive in libab.a libq.a; do
    link "$linker" "$archive" || { cat "link-$linker.log" >&2; fail "link by $linker against $archive"; }
  done
done
echo "through the wrappers: symbols listed, indexes written, ar x exact, linked by gold and GNU ld"

# The control: the tool directory's tools, run directly.
control=()
plain=$("$tools/nm" alpha.o 2>nm.err) || true
grep -q ' T alpha$' <<<"$plain" && control+=("nm listed alpha")
names_alpha() { grep -q '^alpha in ' <<<"$(index_of "$1")"; }
"$tools/ar" rcs libplain.a alpha.o beta.o 2>/dev/null
names_alpha libplain.a && control+=("ar rcs wrote an index naming alpha")
"$tools/ar" qS libplainq.a alpha.o beta.o 2>/dev/null
"$tools/ranlib" libplainq.a 2>/dev/null
names_alpha libplainq.a && control+=("ranlib wrote an index naming alpha")
failures=()
for linker in gold bfd; do
  if link "$linker" libplain.a; then
    control+=("$linker linked against ar's archive")
  else
    failures+=("$linker: $(grep -m1 -oE '(undefined reference|error adding symbols).*' "link-$linker.log")")
  fi
done
[ ${#control[@]} -eq 0 ] || fail "the control did not fail, so this test proves nothing: ${control[*]}"
joined() { local text; text=$(paste -sd ';' -); echo "${text:-nothing}"; }
echo "directly, without the plug-in: $(sed "s|$tools/||" nm.err | joined); nm listed:" \
  "$(joined <<<"$plain"); ar's index: $(index_of libplain.a | joined); $(printf '%s; ' "${failures[@]}")"

# The plug-in gone: the link names a file that is no more. Each wrapper, run as users run it (by
# name, along PATH), stops with exactly this line and status 1, and runs no tool.
install_tree "$scratch/gone" "$scratch/uninstalled/${cc_plugin##*/}"
for call in "ar rcs libgone.a alpha.o beta.o" "nm alpha.o" "ranlib libab.a"; do
  program=tolv-${call%% *}
  status=0
  # shellcheck disable=SC2086  # the call's words
  PATH="$wrappers:$PATH" $program ${call#* } >gone.out 2>gone.err || status=$?
  [ $status -eq 1 ] || fail "$program with its plug-in gone exited with $status"
  cmp -s gone.err <(printf "%s: Cannot find plugin '%s'\n" "$program" "$plugin_name") \
    || fail "$program with its plug-in gone said: $(cat gone.err)"
  [ ! -s gone.out ] || fail "$program with its plug-in gone printed: $(cat gone.out)"
done
[ ! -e libgone.a ] || fail "tolv-ar ran ar with its plug-in gone"
echo "with the plug-in's link dangling: $(cat gone.err) (status 1), no tool run"
