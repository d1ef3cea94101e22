# Run by CPack after it has built the packages (CPACK_POST_BUILD_SCRIPTS):
# finishes the main package as Debian's tools would.
# - CPack adds maintainer scripts that run ldconfig for any shared object
#   under usr/lib; the only one is the capsule driver, a plugin in a private
#   folder loaded by path, which no ldconfig cache holds: scripts that do
#   nothing else are removed.
# - The ELF files lose their .comment section (the compilers' names), which
#   CPack's strip keeps and dh_strip removes; the build ID, by which the
#   -dbgsym package's debug files are found, stays.
# - The package's lintian overrides are added: the files of
#   CPACK_LF_LINTIAN_OVERRIDES, one after the other.
include(${CMAKE_CURRENT_LIST_DIR}/deb_rebuild.cmake)
string(TOLOWER "${CPACK_PACKAGE_NAME}" lf_name)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(root "${package}.tree")
  lf_deb_unpack("${package}" "${root}")
  foreach(script postinst postrm)
    if(NOT EXISTS "${root}/DEBIAN/${script}")
      continue()
    endif()
    file(STRINGS "${root}/DEBIAN/${script}" lines)
    list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|[ \t]*ldconfig|fi|[ \t]*)$")
    if(NOT lines)
      file(REMOVE "${root}/DEBIAN/${script}")
    endif()
  endforeach()
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/usr/*")
  foreach(f IN LISTS files)
    if(IS_SYMLINK "${f}")
      continue()
    endif()
    file(READ "${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      execute_process(COMMAND "${CPACK_LF_OBJCOPY}" --remove-section=.comment "${f}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${CPACK_LF_OBJCOPY} --remove-section=.comment ${f} failed (${rc})")
      endif()
    endif()
  endforeach()
  file(MAKE_DIRECTORY "${root}/usr/share/lintian/overrides")
  set(overrides "")
  foreach(f IN LISTS CPACK_LF_LINTIAN_OVERRIDES)
    file(READ "${f}" text)
    string(APPEND overrides "${text}")
  endforeach()
  file(WRITE "${root}/usr/share/lintian/overrides/${lf_name}" "${overrides}")
  file(CHMOD "${root}/usr/share/lintian/overrides/${lf_name}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  lf_deb_repack("${package}" "${root}")
endforeach()
