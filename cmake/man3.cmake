# SPDX-License-Identifier: BSD-2-Clause
# The library's manual pages: every doc/man3/<page>.3 (mdoc) is installed into man3, and every
# further name in the NAME section of a page (.Nm) gets a relative symbolic link <name>.3 ->
# <page>.3 beside it, so that `man 3 <name>` finds the page of each call. Links rather than .so
# stubs: Debian policy prefers them, and a .so stub depends on the reader's search path.
#
# Each page is copied at build time through cmake/spawn-departures.awk, which replaces a line
# `.\" @SPAWN_DEPARTURES@` with the departures table of doc/spawn-departures.md: editing the
# markdown regenerates the page that holds the line. The links are made when configuring, from
# the NAME sections; editing a page configures again.
find_program(TOLV_AWK NAMES awk mawk gawk nawk REQUIRED)
set(man3_sources ${PROJECT_SOURCE_DIR}/doc/man3)
set(man3_built ${PROJECT_BINARY_DIR}/man3)
set(departures ${PROJECT_SOURCE_DIR}/doc/spawn-departures.md)
set(departures_awk ${PROJECT_SOURCE_DIR}/cmake/spawn-departures.awk)
file(GLOB man3_pages CONFIGURE_DEPENDS ${man3_sources}/*.3)
file(MAKE_DIRECTORY ${man3_built})

set(man3_outputs)
set(man3_files)     # what is installed: pages and links
foreach(page ${man3_pages})
  cmake_path(GET page STEM LAST_ONLY page_name)
  set(built ${man3_built}/${page_name}.3)
  add_custom_command(OUTPUT ${built}
    COMMAND ${TOLV_AWK} -v table=${departures} -v out=${built}.new -f ${departures_awk} ${page}
    COMMAND ${CMAKE_COMMAND} -E rename ${built}.new ${built}
    DEPENDS ${page} ${departures} ${departures_awk}
    COMMENT "Making manual page man3/${page_name}.3"
    VERBATIM)
  list(APPEND man3_outputs ${built})
  list(APPEND man3_files ${built})

  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  file(STRINGS ${page} lines REGEX "^\\.(Sh|Nm)([ \t]|$)")
  set(in_name FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\.Sh[ \t]+NAME[ \t]*$")
      set(in_name TRUE)
    elseif(line MATCHES "^\\.Sh")
      set(in_name FALSE)
    elseif(in_name AND line MATCHES "^\\.Nm[ \t]+([^ \t]+)")
      set(name ${CMAKE_MATCH_1})
      if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
        message(WARNING "doc/man3/${page_name}.3: NAME lists \"${name}\", not a C name: no link "
          "made for it")
        continue()
      endif()
      # The page of each name, to refuse a name claimed twice.
      if(DEFINED man3_page_of_${name} AND NOT man3_page_of_${name} STREQUAL page_name)
        message(FATAL_ERROR "doc/man3/${page_name}.3 and doc/man3/${man3_page_of_${name}}.3 "
          "both list ${name} in their NAME sections: man 3 ${name} can show only one")
      endif()
      set(man3_page_of_${name} ${page_name})
      if(NOT name STREQUAL page_name)
        set(link ${man3_built}/${name}.3)
        file(REMOVE ${link})
        file(CREATE_LINK ${page_name}.3 ${link} SYMBOLIC)
        list(APPEND man3_files ${link})
      endif()
    endif()
  endforeach()
endforeach()
# A page's own name may not be another page's link either.
foreach(page ${man3_pages})
  cmake_path(GET page STEM LAST_ONLY page_name)
  if(DEFINED man3_page_of_${page_name} AND NOT man3_page_of_${page_name} STREQUAL page_name)
    message(FATAL_ERROR "doc/man3/${man3_page_of_${page_name}}.3 lists ${page_name} in its NAME "
      "section, which is the page doc/man3/${page_name}.3")
  endif()
endforeach()
# What a page removed or renamed left behind would be installed too.
file(GLOB man3_present ${man3_built}/*)
foreach(path ${man3_present})
  if(NOT path IN_LIST man3_files AND NOT path MATCHES "\\.new$")
    file(REMOVE ${path})
  endif()
endforeach()

if(man3_files)
  add_custom_target(tolv_man3 ALL DEPENDS ${man3_outputs})
  install(FILES ${man3_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
endif()
