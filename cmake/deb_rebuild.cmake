# Shared by the CPack post-build scripts (main_package.cmake,
# dbgsym_package.cmake): a package unpacked into a folder, changed, and
# packed again over itself, with its md5sums and Installed-Size made again
# from the files, as dpkg-deb makes packages (root owner, gzip).
function(lf_deb_unpack package root)
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${root}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${package} failed (${rc})")
  endif()
endfunction()

function(lf_deb_repack package root)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/usr/*")
  list(SORT files)
  set(sums "")
  set(bytes 0)
  foreach(f IN LISTS files)
    if(IS_SYMLINK "${root}/${f}")
      continue()  # dpkg sums and counts regular files only
    endif()
    file(MD5 "${root}/${f}" sum)
    string(APPEND sums "${sum}  ${f}\n")
    file(SIZE "${root}/${f}" size)
    math(EXPR bytes "${bytes} + ${size}")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${sums}")
  math(EXPR kib "(${bytes} + 1023) / 1024")
  file(READ "${root}/DEBIAN/control" control)
  string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${kib}" control "${control}")
  file(WRITE "${root}/DEBIAN/control" "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${root}" "${package}.new"
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${root} failed (${rc})")
  endif()
  file(RENAME "${package}.new" "${package}")
  file(REMOVE_RECURSE "${root}")
endfunction()
