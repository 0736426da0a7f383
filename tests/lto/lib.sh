# SPDX-License-Identifier: BSD-2-Clause
# Shared by the tests of the real job (sourced): installations of this build whose plug-in is a
# compiler's own (gcc's liblto_plugin.so, or LLVM 19's LLVMgold.so for clang-19) and whose tool
# directory holds copies of the host's ar, nm and ranlib. A copy looks for plug-ins to load by
# itself beside its own folder, where there are none, so the installed plug-in is the only one
# that can read the compiler's slim LTO objects.
# Expects: build, bin, plugin_dir, tool_dir, plugin_name, host_ar, host_nm, host_ranlib.
fail() { echo "FAIL: $*" >&2; exit 1; }

# need_compiler KIND COMPILER PLUG-IN: skips the test unless both are there. KIND is gcc or llvm.
need_compiler() {
  command -v "$2" >/dev/null && [ -r "$3" ] && return 0
  case $1 in
    gcc) echo "SKIP: no gcc with its liblto_plugin.so (Debian: gcc)" ;;
    llvm) echo "SKIP: no clang-19 with its LLVMgold.so (Debian: clang-19 llvm-19-linker-tools)" ;;
  esac
  exit 77
}

# install_tree DIR PLUG-IN: installs into DIR with PLUG-IN linked in as the installation's own;
# sets inst (the prefix), wrappers (its bin folder) and tools (its tool folder).
install_tree() {
  inst=$1
  rm -rf "$inst"
  cmake --install "$build" --prefix "$inst" >/dev/null
  wrappers=$inst/$bin tools=$inst/$tool_dir
  ln -sfn "$2" "$inst/$plugin_dir/$plugin_name"
  cp "$host_ar" "$tools/ar"
  cp "$host_nm" "$tools/nm"
  cp "$host_ranlib" "$tools/ranlib"
}

# The archive index of $1 ("<symbol> in <member>" lines), as nm reads it without any plug-in.
index_of() { "$tools/nm" --print-armap "$1" 2>/dev/null | sed -n '/^Archive index:/,/^$/{/ in /p}'; }

# A gcc LTO object without machine code: it has .gnu.lto_ sections, and no code section holds a
# byte (a fat object's .text does, and would give the plain tools symbols to read).
gcc_slim() {
  local sections name size
  sections=$(objdump -h "$1" 2>/dev/null | awk '$1 ~ /^[0-9]+$/ { print $2, $3 }') || return 1
  grep -q '^\.gnu\.lto_' <<<"$sections" || return 1
  while read -r name size; do
    case $name in .text*) [ $((16#$size)) -eq 0 ] || return 1 ;; esac
  done <<<"$sections"
}

# lto_objects KIND FILE...: fails unless every file is a slim LTO object of that compiler.
lto_objects() {
  local kind=$1 file
  shift
  for file; do
    case $kind in
      gcc) gcc_slim "$file" || fail "$file is not a slim gcc LTO object: $(objdump -h "$file" 2>&1)" ;;
      llvm)
        [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 4243c0de ] || fail "$file is not LLVM bitcode" ;;
    esac
  done
}
