# The real firmware images: the module objects linked with lld-link into
# PE/COFF images for EFI (base relocations kept), each checked after the link.
find_program(LF_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(LF_READOBJ NAMES llvm-readobj llvm-readobj-14 REQUIRED)
find_program(LF_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)

set(LF_RUNTIME_SOURCE ${CMAKE_SOURCE_DIR}/target/runtime.cpp)

# lf_target_image(<name> ARCH ia32|x64 ENTRY <symbol> OBJECTS <obj>... DEPENDS <target>...
#                 OUTPUT <file.efi> [DEBUG_OBJECTS <obj>...] [XIP] [EXCLUDE_FROM_ALL])
# Links <file.efi> (and <file>.map beside it) and runs the image check on it;
# with DEBUG_OBJECTS (the same code, with DWARF) then <file>.debug beside
# them, every section at the image's address with its bytes (link_debug.sh):
# what GDB loads as the image's symbols.
function(lf_target_image name)
  cmake_parse_arguments(ARG "XIP;EXCLUDE_FROM_ALL" "ARCH;ENTRY;OUTPUT" "OBJECTS;DEPENDS;DEBUG_OBJECTS" ${ARGN})
  if(ARG_ARCH STREQUAL ia32)
    set(machine x86)
  else()
    set(machine x64)
  endif()
  set(align)
  set(xip)
  if(ARG_XIP)
    # Executes in place: sections sit in the file exactly where they run.
    set(align /align:32 /filealign:32)
    set(xip xip)
  endif()
  get_filename_component(dir ${ARG_OUTPUT} DIRECTORY)
  get_filename_component(stem ${ARG_OUTPUT} NAME_WE)
  set(map ${dir}/${stem}.map)
  set(link_args /nologo /brepro /subsystem:efi_boot_service_driver /entry:${ARG_ENTRY} /nodefaultlib
                /machine:${machine} /opt:ref /opt:icf ${align})
  add_custom_command(
    OUTPUT ${ARG_OUTPUT} ${map}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/link_image.sh ${LF_LLD_LINK} ${link_args} /map:${map} /out:${ARG_OUTPUT}
            ${ARG_OBJECTS}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_image.sh ${LF_READOBJ} ${LF_OBJDUMP} ${ARG_OUTPUT} ${ARG_ARCH} ${xip}
    DEPENDS ${ARG_OBJECTS} ${ARG_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/check_image.sh
    COMMENT "image ${ARG_OUTPUT}"
    VERBATIM)
  set(debug)
  if(ARG_DEBUG_OBJECTS)
    set(debug ${dir}/${stem}.debug)
    add_custom_command(
      OUTPUT ${debug}
      COMMAND ${CMAKE_SOURCE_DIR}/cmake/link_debug.sh ${LF_LLD_LINK} ${LF_READOBJ} ${ARG_OUTPUT} ${debug}
              ${link_args} ${ARG_DEBUG_OBJECTS}
      DEPENDS ${ARG_OUTPUT} ${ARG_DEBUG_OBJECTS} ${CMAKE_SOURCE_DIR}/cmake/link_debug.sh
              ${CMAKE_SOURCE_DIR}/cmake/link_image.sh
      COMMENT "debug file ${debug}"
      VERBATIM)
  endif()
  if(ARG_EXCLUDE_FROM_ALL)
    add_custom_target(${name} DEPENDS ${ARG_OUTPUT} ${debug})
  else()
    add_custom_target(${name} ALL DEPENDS ${ARG_OUTPUT} ${debug})
  endif()
endfunction()

# Both images at one optimization level. <prefix>_LINKFORGE and
# <prefix>_IMAGEWARDEN receive the image paths.
function(lf_firmware_images prefix opt outdir)
  set(exclude)
  if(NOT opt STREQUAL -O2)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  lf_target_objects(${prefix}_lf_objects TRIPLE i686-unknown-windows-msvc OPT ${opt} DEBUG ${exclude}
    SOURCES ${LINKFORGE_SOURCES} ${LINKFORGE_TARGET_INSTANCE} ${CMAKE_SOURCE_DIR}/target/linkforge_entry.cpp
    INCLUDES ${CMAKE_SOURCE_DIR})
  lf_target_objects(${prefix}_lf_runtime TRIPLE i686-unknown-windows-msvc OPT ${opt} FLAGS -fno-builtin DEBUG ${exclude}
    SOURCES ${LF_RUNTIME_SOURCE} INCLUDES ${CMAKE_SOURCE_DIR})
  lf_target_objects(${prefix}_iw_objects TRIPLE x86_64-unknown-windows-msvc OPT ${opt} DEBUG ${exclude}
    SOURCES ${IW_IMAGE_SOURCES} INCLUDES ${CMAKE_SOURCE_DIR}
    DEFINES IW_PLATFORM_TAG="${IW_PLATFORM_TAG}")
  lf_target_objects(${prefix}_iw_runtime TRIPLE x86_64-unknown-windows-msvc OPT ${opt} FLAGS -fno-builtin DEBUG ${exclude}
    SOURCES ${LF_RUNTIME_SOURCE} INCLUDES ${CMAKE_SOURCE_DIR})
  lf_target_image(${prefix}_linkforge ARCH ia32 XIP ENTRY LinkForgeImageEntry
    OBJECTS ${${prefix}_lf_objects_OBJECTS} ${${prefix}_lf_runtime_OBJECTS}
    DEBUG_OBJECTS ${${prefix}_lf_objects_DEBUG_OBJECTS} ${${prefix}_lf_runtime_DEBUG_OBJECTS}
    OUTPUT ${outdir}/LinkForge.efi ${exclude})
  lf_target_image(${prefix}_imagewarden ARCH x64 ENTRY DriverEntry
    OBJECTS ${${prefix}_iw_objects_OBJECTS} ${${prefix}_iw_runtime_OBJECTS}
    DEBUG_OBJECTS ${${prefix}_iw_objects_DEBUG_OBJECTS} ${${prefix}_iw_runtime_DEBUG_OBJECTS}
    OUTPUT ${outdir}/ImageWarden.efi ${exclude})
  set(${prefix}_LINKFORGE ${outdir}/LinkForge.efi PARENT_SCOPE)
  set(${prefix}_IMAGEWARDEN ${outdir}/ImageWarden.efi PARENT_SCOPE)
  set(${prefix}_RUNTIME_OBJECTS ${${prefix}_lf_runtime_OBJECTS} ${${prefix}_iw_runtime_OBJECTS} PARENT_SCOPE)
endfunction()
