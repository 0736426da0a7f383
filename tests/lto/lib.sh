# SPDX-License-Identifier: BSD-2-Clause
# Shared by the tests of the real job (sourced): an installation of this build whose plug-in is
# LLVM 19's and whose tool directory holds copies of the host's ar, nm and ranlib. A copy looks
# for plug-ins to load by itself beside its own folder, where there are none, so the installed
# plug-in is the only one that can read an LLVM bitcode object.
# Expects: build, bin, plugin_dir, tool_dir, plugin_name, clang, llvm_plugin (clang's
# LLVMgold.so), host_ar, host_nm, host_ranlib.
fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v "$clang" >/dev/null || [ ! -r "$llvm_plugin" ]; then
  echo "SKIP: no clang-19 with its LLVMgold.so (Debian: clang-19 llvm-19-linker-tools)"
  exit 77
fi

# install_tree DIR: sets inst (the prefix), wrappers (its bin folder) and tools (its tool folder).
install_tree() {
  inst=$1
  rm -rf "$inst"
  cmake --install "$build" --prefix "$inst" >/dev/null
  wrappers=$inst/$bin tools=$inst/$tool_dir
  ln -sfn "$llvm_plugin" "$inst/$plugin_dir/$plugin_name"
  cp "$host_ar" "$tools/ar"
  cp "$host_nm" "$tools/nm"
  cp "$host_ranlib" "$tools/ranlib"
}

# The archive index of $1 ("<symbol> in <member>" lines), as nm reads it without any plug-in.
index_of() { "$tools/nm" --print-armap "$1" 2>/dev/null | sed -n '/^Archive index:/,/^$/{/ in /p}'; }

# Fails unless every file named is LLVM bitcode.
bitcode() {
  local file
  for file; do
    [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 4243c0de ] || fail "$file is not LLVM bitcode"
  done
}
