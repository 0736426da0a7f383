#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# A build system makes an LTO static library with one compiler through the wrappers (its own
# plug-in installed), links the project's programs against it and runs the project's own tests:
# CMake with interprocedural optimisation, autotools with libtool, Meson with b_lto, plain make.
# The archive's members must be slim LTO objects and its index must name their symbols, which
# only the plug-in can read. The control builds the same project with the plain tools (copies
# that load no plug-in): it must fail for want of the library's symbols.
# Arguments: client (cmake, autotools, meson, make), clients dir, build dir, scratch dir, bin dir,
# plug-in dir, tool dir (install-relative), plug-in file name, compiler kind (gcc or llvm), the
# compiler, its plug-in, host ar, host nm, host ranlib.
set -euo pipefail
client=$1 clients=$2 build=$3 scratch=$4 bin=$5 plugin_dir=$6 tool_dir=$7 plugin_name=$8
kind=$9 cc=${10} cc_plugin=${11} host_ar=${12} host_nm=${13} host_ranlib=${14}
. "$(dirname "$0")/lib.sh"
need() {
  for program; do
    command -v "$program" >/dev/null || { echo "SKIP: $client: no $program on PATH"; exit 77; }
  done
}
# What the project's own test run prints for its one test.
case $client in
  cmake) need ninja; archive=libgreet.a tests_ran='Test +#1: greet_test \.+ +Passed' ;;
  autotools)
    need autoreconf automake libtoolize make; archive=.libs/libgreet.a tests_ran='^PASS: greet_test$' ;;
  meson) need meson ninja; archive=libgreet.a tests_ran='greet_test +OK' ;;
  make) need make; archive=libgreet.a tests_ran='^\./greet_test$' ;;
  *) fail "unknown client $client" ;;
esac
need_compiler "$kind" "$cc" "$cc_plugin"
# gcc links by GNU ld unless told otherwise; clang-19's objects are linked by gold here, as the
# other linker for each compiler is covered in tools.sh.
linker=bfd
[ "$kind" = llvm ] && linker=gold
install_tree "$scratch/inst" "$cc_plugin"
src=$scratch/src
rm -rf "$src"
mkdir -p "$src"
cp "$clients/src"/* "$clients/$client"/* "$src"
if [ "$client" = autotools ]; then
  (cd "$src" && autoreconf -fi >autoreconf.log 2>&1) || { cat "$src/autoreconf.log"; fail autoreconf; }
fi

# build_in DIR: builds the project in DIR with the tools named by $AR, $RANLIB and $NM, and runs
# its tests; the output goes to DIR/build.log.
build_in() {
  rm -rf "$1"
  mkdir "$1"
  cd "$1"
  {
    case $client in
      cmake)
        cmake -S "$src" -B . -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
          -DCMAKE_C_COMPILER_AR="$AR" -DCMAKE_C_COMPILER_RANLIB="$RANLIB" \
          -DCMAKE_AR="$AR" -DCMAKE_RANLIB="$RANLIB" -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=$linker \
          && cmake --build . -v && ctest --output-on-failure ;;
      autotools)
        "$src/configure" CC="$cc -fuse-ld=$linker" CFLAGS="-O2 -flto" AR="$AR" RANLIB="$RANLIB" NM="$NM" \
          && make V=1 && make V=1 check ;;
      meson)
        env CC="$cc" CC_LD=$linker AR="$AR" meson setup -Db_lto=true . "$src" && ninja -v && meson test ;;
      make) cp "$src"/* . && make CC="$cc -O2 -flto -fuse-ld=$linker" AR="$AR" hello check ;;
    esac
  } >build.log 2>&1
}

work=$scratch/build
AR=$wrappers/tolv-ar RANLIB=$wrappers/tolv-ranlib NM=$wrappers/tolv-nm build_in "$work" \
  || { cat build.log; fail "$client: the build through the wrappers failed"; }
[ "$(./hello)" = "HELLO, ARCHIVE" ] || fail "$client: hello printed '$(./hello)'"
grep -Eq -- "$tests_ran" build.log || { cat build.log; fail "$client: the project's test did not run"; }
grep -q -- "-fuse-ld=$linker" build.log || fail "$client: the programs were not linked by $linker"
members=$scratch/members
rm -rf "$members"
mkdir "$members"
(cd "$members" && "$tools/ar" x "$work/$archive")
lto_objects "$kind" "$members"/*
index=$(index_of "$archive")
for symbol in greet_print shout_text; do
  grep -q "^$symbol in " <<<"$index" || fail "$client: the index of $archive lacks $symbol: $index"
done
echo "$client: an archive of slim $kind LTO objects, indexed ($(paste -sd ";" - <<<"$index")), linked by $linker, the project's test passed"

# The control fails where the library's symbols are needed: at the link (an archive whose index
# lacks them, or none at all), or, for libtool, as configure finds that nm's output on an object
# cannot be parsed and libtool then cannot list the library's symbols.
AR=$tools/ar RANLIB=$tools/ranlib NM=$tools/nm build_in "$scratch/control" \
  && fail "$client: the control built and linked with the plain tools, so this test proves nothing"
want='undefined reference.*|no archive symbol table.*|archive has no index.*|command to parse .* output from .* failed'
grep -Eq "$want" build.log || { cat build.log; fail "$client: the control failed, but not for want of the symbols"; }
echo "$client: with the plain tools: $(grep -Eo -m1 "$want" build.log | sed "s|$scratch/[^ ]*/||g")"
