# What `cmake --install` puts where (the layout is in layout.cmake), manual
# pages made from the tools' --help, and the Debian package `cpack -G DEB`
# builds from the same rules.
set(LF_TOOLS linkforge-sim fvpack)
if(TARGET capsule)
  list(APPEND LF_TOOLS capsule)
endif()
install(TARGETS ${LF_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The Slurm script as a tool of its own: in the build's bin/ as where it is
# installed, beside the linkforge-sim it runs.
set(LF_SLURM_TOOL ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/linkforge-slurm-matrix)
add_custom_command(OUTPUT ${LF_SLURM_TOOL}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/scripts/slurm/matrix-array ${LF_SLURM_TOOL}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/slurm/matrix-array
  VERBATIM)
add_custom_target(slurm_tool ALL DEPENDS ${LF_SLURM_TOOL})
install(PROGRAMS ${LF_SLURM_TOOL} DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET imagewarden_driver)
  # Loaded with dlmopen, never executed: no execute bit.
  install(TARGETS imagewarden_driver LIBRARY DESTINATION ${LF_PKG_LIBDIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/boards/ DESTINATION ${LF_PKG_DATADIR}/boards)
if(LF_TARGET_OBJECTS)
  # LinkForge.map beside the images: the emulator finds PhaseMarker in it.
  install(FILES ${CMAKE_BINARY_DIR}/bin/LinkForge.efi ${CMAKE_BINARY_DIR}/bin/LinkForge.map
                ${CMAKE_BINARY_DIR}/bin/ImageWarden.efi ${CMAKE_BINARY_DIR}/bin/firmware.fv
          DESTINATION ${LF_PKG_DATADIR})
  # The images' debug files beside them, for GDB (README: Debugging the
  # images); the install component `debug`, for a debug-symbols package.
  install(FILES ${CMAKE_BINARY_DIR}/bin/LinkForge.debug ${CMAKE_BINARY_DIR}/bin/ImageWarden.debug
          DESTINATION ${LF_PKG_DATADIR} COMPONENT debug)
endif()

# Manual pages: help2man over each tool's --help and its subcommands' help,
# with the tool's include file (docs/man/TOOL.h2m: exit status, examples,
# files, the prose --help has no room for), compressed without a timestamp,
# as Debian ships them.
find_program(LF_HELP2MAN help2man REQUIRED)
set(lf_man_linkforge-sim "boot the LinkForge PEI module on a simulated board" boot matrix)
set(lf_man_capsule "build, sign, inspect, verify and take apart ImageWarden firmware capsules"
    build attach inspect verify extract tag)
set(lf_man_fvpack "package LinkForge and ImageWarden into a firmware volume, or take one apart" list inspect extract)
set(lf_man_pages)
foreach(tool IN LISTS LF_TOOLS)
  set(page ${CMAKE_BINARY_DIR}/man/${tool}.1.gz)
  set(include ${CMAKE_SOURCE_DIR}/docs/man/${tool}.h2m)
  list(POP_FRONT lf_man_${tool} what)
  add_custom_command(OUTPUT ${page}
    COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/man_page.sh ${LF_HELP2MAN} $<TARGET_FILE:${tool}> ${page} ${what} ${include}
            ${lf_man_${tool}}
    DEPENDS ${tool} ${CMAKE_SOURCE_DIR}/cmake/man_page.sh ${include}
    COMMENT "Manual page ${tool}.1"
    VERBATIM)
  list(APPEND lf_man_pages ${page})
endforeach()
set(page ${CMAKE_BINARY_DIR}/man/linkforge-slurm-matrix.1.gz)
add_custom_command(OUTPUT ${page}
  COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/man_page.sh ${LF_HELP2MAN} ${LF_SLURM_TOOL} ${page}
          "submit the scenario matrix to Slurm as an array job and merge its shards"
          ${CMAKE_SOURCE_DIR}/docs/man/linkforge-slurm-matrix.h2m
  DEPENDS ${LF_SLURM_TOOL} linkforge-sim ${CMAKE_SOURCE_DIR}/cmake/man_page.sh
          ${CMAKE_SOURCE_DIR}/docs/man/linkforge-slurm-matrix.h2m
  COMMENT "Manual page linkforge-slurm-matrix.1"
  VERBATIM)
list(APPEND lf_man_pages ${page})
add_custom_target(man_pages ALL DEPENDS ${lf_man_pages})
install(FILES ${lf_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Package documentation: the licence as the copyright file, a Debian
# changelog for the package (compressed, as policy wants), the project's.
string(TIMESTAMP lf_changelog_date "%a, %d %b %Y 00:00:00 +0000" UTC)
set(LF_MAINTAINER "The LinkForge and ImageWarden developers <developers@linkforge-imagewarden.invalid>")
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian_changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/changelog.gz
  COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/package/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/package/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What the README links to, where its links point: the documentation folder
# mirrors the source tree's (the test checks every relative link). LICENSE
# is the copyright file; boards/ is the installed boards folder.
install(FILES ${CMAKE_SOURCE_DIR}/imagewarden/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/imagewarden)
install(FILES ${CMAKE_SOURCE_DIR}/emu/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/emu)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
file(RELATIVE_PATH lf_doc_to_boards /${CMAKE_INSTALL_DOCDIR} /${LF_PKG_DATADIR}/boards)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package/doc-links)
file(CREATE_LINK copyright ${CMAKE_BINARY_DIR}/package/doc-links/LICENSE SYMBOLIC)
file(CREATE_LINK ${lf_doc_to_boards} ${CMAKE_BINARY_DIR}/package/doc-links/boards SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/package/doc-links/LICENSE ${CMAKE_BINARY_DIR}/package/doc-links/boards
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The LinkForge and ImageWarden developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PEI and SMM firmware modules with a host platform model")
# Lines of at most 80 characters: CPack passes them on as they are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "LinkForge, a 32-bit PEI module that tunes the DMI link and brings up PCI"
  "Express graphics ports, and ImageWarden, a 64-bit SMM driver that verifies"
  "signed firmware capsules, with the host platform model that boots them on"
  "Linux."
  ""
  "linkforge-sim boots LinkForge on board files (the host build, or the real"
  "image on an emulated processor) and sweeps board matrices; capsule builds,"
  "inspects and verifies firmware capsules through the driver; fvpack packages"
  "both images into a firmware volume; linkforge-slurm-matrix runs the matrix"
  "as a Slurm array job. The shipped boards and the firmware images are"
  "included.")
set(CPACK_PACKAGE_CONTACT "${LF_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The companion package linkforge-imagewarden-dbgsym (a .ddeb, as Debian's
# automatic debug packages) gets the host tools' and the driver's DWARF:
# CPack splits each unstripped ELF file into its .build-id debug file there
# and strips the copy in the main package. CPACK_STRIP_FILES would strip
# them first and leave nothing to split.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# Debug files to add to it that no ELF file carries, "SOURCE=usr/lib/debug/PATH"
# each: the firmware images' DWARF files (the install component `debug`).
# GDB never looks PE images' debug files up by path (they are loaded with
# add-symbol-file), so they need no mirror of /usr/share under it.
set(CPACK_COMPONENTS_ALL Unspecified)
set(CPACK_LF_DBGSYM_EXTRA_FILES
    "${CMAKE_BINARY_DIR}/bin/LinkForge.debug=usr/lib/debug/${PROJECT_NAME}/LinkForge.debug"
    "${CMAKE_BINARY_DIR}/bin/ImageWarden.debug=usr/lib/debug/${PROJECT_NAME}/ImageWarden.debug")
# Each lintian tag the main package keeps, with its one-line reason; the
# package test fails on any other. A debug package may hold nothing but
# debug files, so the -dbgsym package has no overrides: it must be clean
# (experimental tags aside, which lintian itself does not count).
# Tags that one compiler's code brings have their overrides in a file named
# after it (cmake/lintian/NAME.GNU, NAME.Clang), added to the common ones.
set(CPACK_LF_LINTIAN_OVERRIDES ${CMAKE_SOURCE_DIR}/cmake/lintian/${PROJECT_NAME})
if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/lintian/${PROJECT_NAME}.${CMAKE_CXX_COMPILER_ID})
  list(APPEND CPACK_LF_LINTIAN_OVERRIDES ${CMAKE_SOURCE_DIR}/cmake/lintian/${PROJECT_NAME}.${CMAKE_CXX_COMPILER_ID})
endif()
set(CPACK_LF_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/main_package.cmake ${CMAKE_SOURCE_DIR}/cmake/dbgsym_package.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LF_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# slurm-client for linkforge-slurm-matrix; llvm (llvm-dwarfdump) for --image --coverage
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "slurm-client, llvm")
include(CPack)
