#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# A build system makes an LTO static library with clang-19 through the wrappers, and links the
# test program against it by gold: CMake with interprocedural optimisation, autotools with
# libtool, Meson with b_lto. The archive's members must be bitcode and its index must name their
# symbols, which only the plug-in can read.
# Arguments: client (cmake, autotools, meson), clients dir, build dir, scratch dir, bin dir,
# plug-in dir, tool dir (install-relative), plug-in file name, clang-19, its LLVMgold.so, host
# ar, host nm, host ranlib.
set -euo pipefail
client=$1 clients=$2 build=$3 scratch=$4 bin=$5 plugin_dir=$6 tool_dir=$7 plugin_name=$8
clang=$9 llvm_plugin=${10} host_ar=${11} host_nm=${12} host_ranlib=${13}
. "$(dirname "$0")/lib.sh"
need() {
  for program; do
    command -v "$program" >/dev/null || { echo "SKIP: $client: no $program on PATH"; exit 77; }
  done
}
case $client in
  cmake) need ninja; archive=libgreet.a ;;
  autotools) need autoreconf automake libtoolize make; archive=.libs/libgreet.a ;;
  meson) need meson ninja; archive=libgreet.a ;;
  *) fail "unknown client $client" ;;
esac
install_tree "$scratch/inst"
src=$scratch/src work=$scratch/build
rm -rf "$src" "$work"
mkdir -p "$src" "$work"
cp "$clients/src"/* "$clients/$client"/* "$src"
cd "$work"
{
  case $client in
    cmake)
      cmake -S "$src" -B . -G Ninja -DCMAKE_C_COMPILER="$clang" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
        -DCMAKE_C_COMPILER_AR="$wrappers/tolv-ar" -DCMAKE_C_COMPILER_RANLIB="$wrappers/tolv-ranlib" \
        -DCMAKE_AR="$wrappers/tolv-ar" -DCMAKE_RANLIB="$wrappers/tolv-ranlib" \
        -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold && cmake --build . -v ;;
    autotools)
      (cd "$src" && autoreconf -fi) && "$src/configure" CC="$clang -fuse-ld=gold" CFLAGS="-O2 -flto" \
        AR="$wrappers/tolv-ar" RANLIB="$wrappers/tolv-ranlib" NM="$wrappers/tolv-nm" && make V=1 ;;
    meson)
      env CC="$clang" CC_LD=gold AR="$wrappers/tolv-ar" meson setup -Db_lto=true . "$src" && ninja -v ;;
  esac
} >build.log 2>&1 || { cat build.log; fail "$client: the build through the wrappers failed"; }
[ "$(./hello)" = "HELLO, ARCHIVE" ] || fail "$client: hello printed '$(./hello)'"
members=$scratch/members
rm -rf "$members"
mkdir "$members"
(cd "$members" && "$tools/ar" x "$work/$archive")
bitcode "$members"/*
index=$(index_of "$archive")
for symbol in greet_print shout_text; do
  grep -q "^$symbol in " <<<"$index" || fail "$client: the index of $archive lacks $symbol: $index"
done
grep -q -- '-fuse-ld=gold' build.log || fail "$client: the program was not linked by gold"
echo "$client: an archive of bitcode members, indexed ($(tr '\n' ';' <<<"$index")), linked by gold"
