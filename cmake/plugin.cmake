# SPDX-License-Identifier: BSD-2-Clause
# Which plug-in the installation hands to the tools. The tools read link-time-optimised objects
# only through the plug-in of the compiler that made them, so the plug-in belongs to one compiler
# (and one version of it): one installation per compiler version.
#
#   TOLV_PLUGIN_FILE=<absolute path>  that file (a compiler's LTO plug-in)
#   TOLV_PLUGIN_FILE=stand-in         the stand-in built from plugin/quarn.c, a test fixture that
#                                     claims no file (only for tests and demonstrations)
#   TOLV_PLUGIN_FILE=none             no plug-in; one is put in place by hand
#   TOLV_PLUGIN_FILE unset or empty   the plug-in of CMAKE_C_COMPILER, the one compiler configure
#                                     knows: clang's LLVMgold.so from its own LLVM installation,
#                                     gcc's liblto_plugin.so; none when it has none
#
# Sets tolv_plugin_kind (file, stand-in, none), tolv_plugin_source (the file), tolv_plugin_how
# (how it was chosen, for the summary) and tolv_plugin_checked (what the check could not do).
set(TOLV_PLUGIN_FILE "" CACHE STRING
  "Plug-in installed as libquarn.so: an absolute path, \"stand-in\", \"none\", or empty for the C compiler's LTO plug-in")
option(TOLV_PLUGIN_COPY "Install a copy of TOLV_PLUGIN_FILE instead of a symbolic link to it" OFF)
if(DEFINED CACHE{TOLV_INSTALL_PLUGIN})
  # Its ON installed the stand-in at the plug-in location, where it made every LTO object
  # unreadable to the tools.
  message(WARNING "TOLV_INSTALL_PLUGIN is no longer read and is dropped: the installed plug-in "
    "is now chosen by TOLV_PLUGIN_FILE (empty for the C compiler's LTO plug-in, a path, "
    "\"stand-in\" for the test stand-in, or \"none\")")
  unset(TOLV_INSTALL_PLUGIN CACHE)
endif()

# Where a clang's LLVM plug-in lies: in the lib folder of the LLVM installation the compiler
# belongs to, found through the links (/usr/bin/clang-19 -> /usr/lib/llvm-19/bin/clang).
function(tolv_llvm_plugin_of compiler out)
  file(REAL_PATH "${compiler}" real)
  cmake_path(GET real PARENT_PATH bin)
  cmake_path(GET bin PARENT_PATH llvm)
  set(${out} "${llvm}/lib/LLVMgold.so" PARENT_SCOPE)
endfunction()

# Where a gcc's LTO plug-in lies, or "" when it names none. -print-prog-name answers with a
# full path only for an executable file, which the plug-in need not be; -print-file-name finds it
# in the compiler's library folder.
function(tolv_gcc_plugin_of compiler out)
  set(found "")
  foreach(question -print-prog-name=liblto_plugin.so -print-file-name=liblto_plugin.so)
    execute_process(COMMAND ${compiler} ${question} OUTPUT_VARIABLE answer
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND IS_ABSOLUTE "${answer}" AND EXISTS "${answer}")
      set(found "${answer}")
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The compiler's own LTO plug-in, or "" when it has none.
function(tolv_compiler_plugin out how)
  set(found "")
  set(text "")
  if(CMAKE_C_COMPILER_ID MATCHES "Clang")
    tolv_llvm_plugin_of("${CMAKE_C_COMPILER}" candidate)
    if(EXISTS "${candidate}")
      set(found "${candidate}")
      set(text "the LLVM plug-in of CMAKE_C_COMPILER (${CMAKE_C_COMPILER})")
    else()
      set(text "CMAKE_C_COMPILER (${CMAKE_C_COMPILER}) has no ${candidate}")
    endif()
  elseif(CMAKE_C_COMPILER_ID STREQUAL "GNU")
    tolv_gcc_plugin_of("${CMAKE_C_COMPILER}" found)
    if(found)
      set(text "the LTO plug-in of CMAKE_C_COMPILER (${CMAKE_C_COMPILER})")
    else()
      set(text "CMAKE_C_COMPILER (${CMAKE_C_COMPILER}) names no liblto_plugin.so")
    endif()
  else()
    set(text "no LTO plug-in is known for a ${CMAKE_C_COMPILER_ID} compiler")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
  set(${how} "${text}" PARENT_SCOPE)
endfunction()

# Refuses what cannot be a plug-in: a missing file, or one that is not an ELF shared object
# exporting "onload", the entry point the tools call. The ELF check reads the file itself, so it
# holds for any target; the export check needs an nm that reads the file.
function(tolv_check_plugin file checked)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "TOLV_PLUGIN_FILE names ${file}, which does not exist (or is a directory): "
      "give the absolute path of the compiler's LTO plug-in, such as "
      "/usr/lib/llvm-19/lib/LLVMgold.so")
  endif()
  file(READ "${file}" header LIMIT 18 HEX)
  string(SUBSTRING "${header}" 0 8 magic)
  set(type "")
  if(magic STREQUAL "7f454c46")
    string(SUBSTRING "${header}" 10 2 byte_order)  # 01: little-endian, 02: big-endian
    string(SUBSTRING "${header}" 32 4 type)
    if(byte_order STREQUAL "02")
      string(SUBSTRING "${type}" 2 2 high)
      string(SUBSTRING "${type}" 0 2 low)
      set(type "${high}${low}")
    endif()
  endif()
  if(NOT type STREQUAL "0300")  # ET_DYN, little-endian order
    message(FATAL_ERROR "TOLV_PLUGIN_FILE names ${file}, which is not a shared object: a plug-in "
      "is the shared object a compiler ships for the archive tools, such as LLVMgold.so or "
      "liblto_plugin.so")
  endif()
  set(note "")
  if(CMAKE_NM)
    execute_process(COMMAND ${CMAKE_NM} -D --defined-only "${file}" OUTPUT_VARIABLE symbols
      ERROR_VARIABLE error RESULT_VARIABLE status)
  else()
    set(status "no nm")
  endif()
  if(NOT status EQUAL 0)
    set(note "its export of onload not checked: ${CMAKE_NM} -D could not read it")
  elseif(NOT symbols MATCHES "(^|\n)[0-9a-fA-F]* *[TtWi] onload(@|\n|$)")
    message(FATAL_ERROR "TOLV_PLUGIN_FILE names ${file}, a shared object that does not export "
      "onload: it is no plug-in for the archive tools")
  endif()
  set(${checked} "${note}" PARENT_SCOPE)
endfunction()

set(tolv_plugin_checked "")
if(TOLV_PLUGIN_FILE STREQUAL "stand-in")
  set(tolv_plugin_kind stand-in)
  set(tolv_plugin_how "the stand-in (TOLV_PLUGIN_FILE=stand-in): a test fixture that claims no file, so the tools read no LTO object")
elseif(TOLV_PLUGIN_FILE STREQUAL "none")
  set(tolv_plugin_kind none)
  set(tolv_plugin_how "TOLV_PLUGIN_FILE=none")
elseif(NOT TOLV_PLUGIN_FILE STREQUAL "")
  if(NOT IS_ABSOLUTE "${TOLV_PLUGIN_FILE}")
    message(FATAL_ERROR "TOLV_PLUGIN_FILE must be an absolute path, \"stand-in\" or \"none\" "
      "(got \"${TOLV_PLUGIN_FILE}\")")
  endif()
  if(TOLV_PLUGIN_FILE MATCHES "[\"\\$;\n]")
    message(FATAL_ERROR "TOLV_PLUGIN_FILE cannot hold a double quote, a backslash, a \"$\", a "
      "\";\" or a line break: it is written into the install script (got \"${TOLV_PLUGIN_FILE}\")")
  endif()
  set(tolv_plugin_kind file)
  set(tolv_plugin_source "${TOLV_PLUGIN_FILE}")
  set(tolv_plugin_how "given by TOLV_PLUGIN_FILE")
elseif(CMAKE_CROSSCOMPILING)
  # The compiler's plug-in runs on the build machine, not on the target.
  set(tolv_plugin_kind none)
  set(tolv_plugin_how "none: in a cross build the compiler's own plug-in is not the target's")
else()
  tolv_compiler_plugin(tolv_plugin_source tolv_plugin_how)
  set(tolv_plugin_kind none)
  if(tolv_plugin_source)
    set(tolv_plugin_kind file)
  endif()
endif()
if(tolv_plugin_kind STREQUAL "file" AND NOT TOLV_COMPILE_ONLY)
  tolv_check_plugin("${tolv_plugin_source}" tolv_plugin_checked)
endif()
