# The installed layout, and the build tree laid out the same way around bin/,
# so that the tools find their data relative to their own folder in both:
#
#   bin/linkforge-sim, capsule, fvpack
#   share/<project>/boards/           the shipped board files (default.toml)
#   share/<project>/*.efi, *.fv       the firmware images (install only)
#   lib/<project>/imagewarden.so      the capsule driver's shared object
#
# Only the paths from bin/ to the two folders are compiled in, never a
# build or install prefix.
include(GNUInstallDirs)
foreach(dir BINDIR DATADIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} must be relative to the prefix (the tools find their data from bin/)")
  endif()
endforeach()
set(LF_PKG_DATADIR ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME})
set(LF_PKG_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${PROJECT_NAME})
file(RELATIVE_PATH LF_DATADIR_FROM_BINDIR /${CMAKE_INSTALL_BINDIR} /${LF_PKG_DATADIR})
file(RELATIVE_PATH LF_LIBDIR_FROM_BINDIR /${CMAKE_INSTALL_BINDIR} /${LF_PKG_LIBDIR})

# The build tree's folders, at the same place relative to its bin/.
cmake_path(ABSOLUTE_PATH LF_DATADIR_FROM_BINDIR BASE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
           NORMALIZE OUTPUT_VARIABLE LF_BUILD_DATADIR)
cmake_path(ABSOLUTE_PATH LF_LIBDIR_FROM_BINDIR BASE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
           NORMALIZE OUTPUT_VARIABLE LF_BUILD_LIBDIR)
file(MAKE_DIRECTORY ${LF_BUILD_DATADIR})
# A link, not a copy: an edited board is what the next run reads.
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/boards ${LF_BUILD_DATADIR}/boards SYMBOLIC)

# The one project version, for every tool's --version.
add_library(lf_version INTERFACE)
target_compile_definitions(lf_version INTERFACE LF_VERSION="${PROJECT_VERSION}")
