#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The wrappers do the job they exist for: with LLVM 19's plug-in installed, the tools read
# clang-19's bitcode objects, archives get an index naming their symbols, and programs link
# against them by gold and by GNU ld. The control runs the same tools directly, without the
# plug-in: no symbols, no index, and gold's link fails. A control that does not fail proves that
# the set-up cannot tell, and fails the test.
# Arguments: build dir, scratch dir, bin dir, plug-in dir, tool dir (install-relative), plug-in
# file name, clang-19, its LLVMgold.so, host ar, host nm, host ranlib.
set -euo pipefail
build=$1 scratch=$2 bin=$3 plugin_dir=$4 tool_dir=$5 plugin_name=$6 clang=$7 llvm_plugin=$8
host_ar=$9 host_nm=${10} host_ranlib=${11}
. "$(dirname "$0")/lib.sh"
install_tree "$scratch/inst"
work=$scratch/work
rm -rf "$work"
mkdir -p "$work/x"
cd "$work"
printf 'int beta(void);\nint alpha(void) { return beta() + 1; }\n' > alpha.c
printf 'int beta_count = 41;\nint beta(void) { return beta_count; }\n' > beta.c
printf '#include <stdio.h>\nint alpha(void);\nint main(void) { printf("%%d\\n", alpha()); return 0; }\n' > main.c
"$clang" -flto -O2 -c alpha.c beta.c
bitcode alpha.o beta.o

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
  "$clang" -flto -O2 -fuse-ld="$1" main.c "$2" -o "main-$1" 2>"link-$1.log" && [ "$("./main-$1")" = 42 ]
}
for linker in gold bfd; do
  link "$linker" libab.a || { cat "link-$linker.log" >&2; fail "link by $linker against libab.a"; }
done
link gold libq.a || { cat link-gold.log >&2; fail "link by gold against the archive tolv-ranlib indexed"; }
echo "through the wrappers: symbols listed, indexes written, ar x exact, linked by gold and GNU ld"

# The control: the tool directory's tools, run directly.
control=()
plain=$("$tools/nm" alpha.o 2>&1) && grep -q ' T alpha$' <<<"$plain" && control+=("nm listed alpha")
"$tools/ar" rcs libplain.a alpha.o beta.o
[ -n "$(index_of libplain.a)" ] && control+=("ar rcs wrote an index")
"$tools/ar" qS libplainq.a alpha.o beta.o
"$tools/ranlib" libplainq.a
[ -n "$(index_of libplainq.a)" ] && control+=("ranlib wrote an index")
link gold libplain.a && control+=("gold linked against ar's archive")
[ ${#control[@]} -eq 0 ] || fail "the control did not fail, so this test proves nothing: ${control[*]}"
echo "directly, without the plug-in: $(head -1 <<<"$plain"); no index; gold: $(grep -m1 -o 'error: .*' link-gold.log)"
