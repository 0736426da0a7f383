#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Two installations on one machine, one per compiler, as the README's worked example makes them:
# one for gcc (configured with gcc as the C compiler, so with its liblto_plugin.so) under
# /opt/tolv-gcc, one for clang-19 (configured with LLVM 19's plug-in) under /opt/tolv-clang19,
# both installed into one staging root, their tool directories linked to the system's tools.
# Each must read its own compiler's slim LTO objects and write an archive a program links against;
# installing the second must leave every file of the first (and all else in the root) as it was.
# Arguments: source dir, scratch dir, gcc, its plug-in, clang-19, its plug-in, then the options
# of every configure (generator, C++ compiler).
set -euo pipefail
source=$1 scratch=$2
declare -A cc=([gcc]=$3 [llvm]=$5) cc_plugin=([gcc]=$4 [llvm]=$6)
shift 6
. "$(dirname "$0")/lib.sh"
for kind in gcc llvm; do need_compiler "$kind" "${cc[$kind]}" "${cc_plugin[$kind]}"; done
declare -A prefix=([gcc]=/opt/tolv-gcc [llvm]=/opt/tolv-clang19) made_by=([gcc]=gcc [llvm]=clang-19)
declare -A choice=([gcc]=-DCMAKE_C_COMPILER=${cc[gcc]} [llvm]=-DTOLV_PLUGIN_FILE=${cc_plugin[llvm]})
stage=$scratch/stage

rm -rf "$scratch"
mkdir -p "$stage"
# Every file, folder and link under the root: type, mode, path, link target, content checksum.
tree_list() {
  (cd "$stage" && find . -printf '%y %m %p %l\n' | sort) | while read -r type mode path target; do
    case $type in
      f) echo "$type $mode $path $(sha256sum <"$stage/$path" | cut -d' ' -f1)" ;;
      *) echo "$type $mode $path $target" ;;
    esac
  done
}
for kind in gcc llvm; do
  build=$scratch/build-$kind
  cmake -S "$source" -B "$build" "$@" "${choice[$kind]}" -DBUILD_TESTING=OFF -DTOLV_BENCH=OFF \
    -DTOLV_PREFIX="${prefix[$kind]}/" -DTOLV_TARGET=x86_64-linux-gnu -DTOLV_STAGE_HOST_TOOLS=ON \
    >"$scratch/configure-$kind.log" 2>&1 || { cat "$scratch/configure-$kind.log" >&2; fail "configure ($kind)"; }
  cmake --build "$build" >"$scratch/build-$kind.log" 2>&1 \
    || { tail -30 "$scratch/build-$kind.log" >&2; fail "build ($kind)"; }
  [ "$kind" = gcc ] && tree_list >"$scratch/before"
  DESTDIR=$stage cmake --install "$build" >"$scratch/install-$kind.log" 2>&1 \
    || { cat "$scratch/install-$kind.log" >&2; fail "install ($kind)"; }
  [ "$kind" = gcc ] && tree_list >"$scratch/first"
done
# After the second installation, all but its own prefix is as the first left it.
tree_list | grep -v " \./opt/tolv-clang19[/ ]" >"$scratch/after" || true
diff "$scratch/first" "$scratch/after" >&2 \
  || fail "installing the second installation changed the above in the first's tree (< before, > after)"
[ "$(wc -l <"$scratch/first")" -gt "$(wc -l <"$scratch/before")" ] || fail "the first installed nothing"
echo "installing ${prefix[llvm]} left all $(grep -c " \./opt/tolv-gcc/" "$scratch/first") entries of ${prefix[gcc]} unchanged"

cd "$scratch"
printf 'int beta(void);\nint alpha(void) { return beta() + 1; }\n' > alpha.c
printf 'int beta_count = 41;\nint beta(void) { return beta_count; }\n' > beta.c
printf '#include <stdio.h>\nint alpha(void);\nint main(void) { printf("%%d\\n", alpha()); return 0; }\n' > main.c
for kind in gcc llvm; do
  inst=$stage${prefix[$kind]}
  plugin=$(find "$inst/libexec" -name libquarn.so)
  [ "$(readlink -f "$plugin")" = "$(readlink -f "${cc_plugin[$kind]}")" ] \
    || fail "${prefix[$kind]}'s plug-in is $(readlink -f "$plugin"), not ${cc_plugin[$kind]}"
  mkdir -p "work-$kind"
  cd "work-$kind"
  "${cc[$kind]}" -flto -O2 -c ../alpha.c ../beta.c
  lto_objects "$kind" alpha.o beta.o
  listed=$("$inst/bin/tolv-nm" alpha.o) || fail "${prefix[$kind]}: tolv-nm alpha.o failed"
  grep -Eq '^[0-9a-f]* *T alpha$' <<<"$listed" || fail "${prefix[$kind]}: tolv-nm alpha.o lists no alpha: $listed"
  "$inst/bin/tolv-ar" rcs libab.a alpha.o beta.o
  index=$("$inst/bin/tolv-nm" --print-armap libab.a | sed -n '/^Archive index:/,/^$/{/ in /p}')
  grep -q '^alpha in alpha.o$' <<<"$index" || fail "${prefix[$kind]}: the index names no alpha: $index"
  "${cc[$kind]}" -flto -O2 ../main.c libab.a -o main 2>link.log && [ "$(./main)" = 42 ] \
    || { cat link.log >&2; fail "${prefix[$kind]}: the link against its archive"; }
  echo "${prefix[$kind]} (plug-in $(readlink "$plugin")): ${made_by[$kind]}'s objects listed, indexed, linked and run"
  cd ..
done
