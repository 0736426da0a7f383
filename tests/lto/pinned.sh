#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The pinning where it matters. Debian 12's llvm-14-linker-tools puts LLVM 14's LLVMgold.so in
# /usr/lib/bfd-plugins beside LLVM 19's, and the system's ar, nm and ranlib, run as they are,
# try the plug-ins there in turn: on clang-19 bitcode LLVM 14's takes the object first and fails.
# So the system's nm lists nothing, its ar writes an archive whose index lacks the symbols, and the
# link fails. An installation pinned to LLVM 19's plug-in, whose tool directory links to those
# same system tools, reads the same objects, and its archive links. Skips where no LLVM 14
# plug-in lies in the folder.
# Arguments: build dir, scratch dir, bin dir, plug-in dir, tool dir (install-relative), plug-in
# file name, clang-19, its plug-in, host ar, host nm, host ranlib, the plug-in folder.
set -euo pipefail
build=$1 scratch=$2 bin=$3 plugin_dir=$4 tool_dir=$5 plugin_name=$6 cc=$7 cc_plugin=$8
host_ar=$9 host_nm=${10} host_ranlib=${11} auto_dir=${12}
. "$(dirname "$0")/lib.sh"
need_compiler llvm "$cc" "$cc_plugin"
old=
for file in "$auto_dir"/*; do
  case $(readlink -f "$file") in */llvm-14/lib/LLVMgold.so) old=$file ;; esac
done
[ -n "$old" ] || { echo "SKIP: no LLVM 14 plug-in in $auto_dir (Debian: llvm-14-linker-tools)"; exit 77; }

install_tree "$scratch/inst" "$cc_plugin"
# Indexes are read by a copy of nm, which loads no plug-in and so prints the index alone.
mkdir -p "$scratch/copy"
mv "$tools/nm" "$scratch/copy/nm"
index_of() { "$scratch/copy/nm" --print-armap "$1" 2>/dev/null | sed -n '/^Archive index:/,/^$/{/ in /p}'; }
# The system's own tools, not copies: pinned by --plugin, they load LLVM 19's plug-in only.
ln -sf "$host_ar" "$tools/ar"
ln -sf "$host_nm" "$tools/nm"
ln -sf "$host_ranlib" "$tools/ranlib"
work=$scratch/work
rm -rf "$work"
mkdir -p "$work"
cd "$work"
printf 'int beta(void);\nint alpha(void) { return beta() + 1; }\n' > alpha.c
printf 'int beta_count = 41;\nint beta(void) { return beta_count; }\n' > beta.c
printf '#include <stdio.h>\nint alpha(void);\nint main(void) { printf("%%d\\n", alpha()); return 0; }\n' > main.c
"$cc" -flto -O2 -c alpha.c beta.c
lto_objects llvm alpha.o beta.o
link() {  # ARCHIVE: links main.c against it by gold, runs the program
  "$cc" -flto -O2 -fuse-ld=gold main.c "$1" -o main 2>link.log && [ "$(./main)" = 42 ]
}
names_alpha() { grep -q '^alpha in ' <<<"$(index_of "$1")"; }

# The system's tools as they are: LLVM 14's plug-in claims the bitcode and fails (binutils prints
# the plug-in's complaint on standard output, its own on standard error).
"$host_nm" alpha.o >nm.err 2>&1 || true
grep -q ' T alpha$' nm.err && fail "the system's nm read alpha.o ($auto_dir: $(ls "$auto_dir"))"
grep -q "Reader: 'LLVM 14" nm.err || fail "the system's nm did not fail through LLVM 14's plug-in: $(cat nm.err)"
"$host_ar" rcs libplain.a alpha.o beta.o >/dev/null 2>&1
names_alpha libplain.a && fail "the system's ar indexed alpha"
link libplain.a && fail "a program linked against the system's ar's archive"
plain_index=$(index_of libplain.a | paste -sd ';' -)
echo "the system's tools: $(grep -m1 'bfd plugin' nm.err); nm: $(grep -v 'bfd plugin' nm.err | paste -sd ';' -);" \
  "ar's index: ${plain_index:-nothing}; gold: $(grep -m1 -oE 'undefined reference.*' link.log)"

# The installation pinned to LLVM 19.
listed=$("$wrappers/tolv-nm" alpha.o 2>nm.err) || fail "tolv-nm alpha.o failed: $(cat nm.err)"
grep -Eq '^[0-9a-f]* *T alpha$' <<<"$listed" || fail "tolv-nm alpha.o lists no alpha: $listed"
[ ! -s nm.err ] || fail "tolv-nm said: $(cat nm.err)"
"$wrappers/tolv-ar" rcs libpinned.a alpha.o beta.o
names_alpha libpinned.a || fail "tolv-ar's index names no alpha: $(index_of libpinned.a)"
link libpinned.a || { cat link.log >&2; fail "the link against tolv-ar's archive"; }
echo "pinned to LLVM 19: tolv-nm lists alpha, tolv-ar's index: $(index_of libpinned.a | paste -sd ';' -); linked and ran"
