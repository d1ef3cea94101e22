# Run by CPack after it has built the packages (CPACK_POST_BUILD_SCRIPTS):
# finishes the debug-symbol package (.ddeb) as Debian's automatic ones are.
# CPack 3.25 writes its md5sums with the staging folder's absolute paths and
# gives it no documentation; lintian refuses both. Here the md5sums are made
# again from the files, the debug files get mode 0644, and
# usr/share/doc/NAME-dbgsym links to the main package's documentation (the
# .ddeb depends on exactly that version). Files listed in
# CPACK_LF_DBGSYM_EXTRA_FILES ("SOURCE=usr/lib/debug/...", one an entry)
# are added first: debug files that are not split from an ELF file. The
# control file names the main package as its source (as Debian's automatic
# debug packages do), so lintian sees both as one build.
include(${CMAKE_CURRENT_LIST_DIR}/deb_rebuild.cmake)
string(TOLOWER "${CPACK_PACKAGE_NAME}" lf_name)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(root "${package}.tree")
  lf_deb_unpack("${package}" "${root}")
  foreach(entry IN LISTS CPACK_LF_DBGSYM_EXTRA_FILES)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 source)
    list(GET pair 1 destination)
    get_filename_component(folder "${root}/${destination}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${source}" "${root}/${destination}")
  endforeach()
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/usr/*")
  foreach(f IN LISTS files)
    file(CHMOD "${f}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(READ "${root}/DEBIAN/control" control)
  if(NOT control MATCHES "\nSource: ")
    string(REGEX REPLACE "(^|\n)(Package: [^\n]*\n)" "\\1\\2Source: ${lf_name}\n" control "${control}")
    file(WRITE "${root}/DEBIAN/control" "${control}")
  endif()
  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK "${lf_name}" "${root}/usr/share/doc/${lf_name}-dbgsym" SYMBOLIC)
  lf_deb_repack("${package}" "${root}")
endforeach()
