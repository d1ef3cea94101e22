# Compiles module sources freestanding for their real target (IA-32 or x64
# PE/COFF), so a construct that cannot live in a firmware image fails the build.
find_program(LF_TARGET_CLANG NAMES clang++ clang++-14 REQUIRED)

set(LF_FREESTANDING_FLAGS
  -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -mno-stack-arg-probe -mgeneral-regs-only -nostdinc++
  -Wall -Wextra -Werror)
# DWARF for the debug files beside the images (target_images.cmake); the
# images themselves are linked without it and stay byte for byte the same.
# Linkage names only where GDB needs them: it cannot demangle the Microsoft
# names, and without them it names functions by their namespaces as in C++.
# Source paths are relative to the source tree (compiled from there), so a
# debug file names no build machine's directories: GDB finds the sources
# when started in the source tree, or with `directory SOURCE_TREE`.
set(LF_TARGET_DEBUG_FLAGS -gdwarf -mllvm -dwarf-linkage-names=Abstract -fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)

# lf_target_objects(<name> TRIPLE <triple> SOURCES <src>... INCLUDES <dir>... [DEFINES <d>...]
#                   [OPT <-O2|-Os>] [FLAGS <flag>...] [EXCLUDE_FROM_ALL])
# Creates target <name> whose outputs are the objects; <name>_OBJECTS holds their paths.
function(lf_target_objects name)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "TRIPLE;OPT" "SOURCES;INCLUDES;DEFINES;FLAGS" ${ARGN})
  if(NOT ARG_OPT)
    set(ARG_OPT -O2)
  endif()
  set(objects)
  set(incs)
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND incs -I${dir})
  endforeach()
  set(defs)
  foreach(d IN LISTS ARG_DEFINES)
    list(APPEND defs -D${d})
  endforeach()
  foreach(src IN LISTS ARG_SOURCES)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${CMAKE_BINARY_DIR}/target/${name}/${flat}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/target/${name}
      COMMAND ${LF_TARGET_CLANG} --target=${ARG_TRIPLE} ${LF_FREESTANDING_FLAGS} ${LF_TARGET_DEBUG_FLAGS} ${ARG_OPT} ${ARG_FLAGS} ${incs} ${defs}
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "target ${ARG_TRIPLE}: ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  if(ARG_EXCLUDE_FROM_ALL)
    add_custom_target(${name} DEPENDS ${objects})
  else()
    add_custom_target(${name} ALL DEPENDS ${objects})
  endif()
  set(${name}_OBJECTS ${objects} PARENT_SCOPE)
endfunction()

# lf_add_gtest(<name> <sources>...): a GoogleTest binary against the platform
# model, registered with CTest (nothing with -DBUILD_TESTING=OFF).
function(lf_add_gtest name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE sim_testing lf_test_scratch GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# lf_fuzz_target(<name> SOURCE <src> LIBRARIES <lib>... CORPUS <dir>... [LABELS <label>...])
# With LF_FUZZ, <name> is a libFuzzer binary. In every build <name>_replay runs
# the same target over the committed corpus directories, registered with CTest.
function(lf_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE" "LIBRARIES;CORPUS;LABELS" ${ARGN})
  if(LF_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  endif()
  add_executable(${name}_replay ${ARG_SOURCE} ${CMAKE_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBRARIES})
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES
                       ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1;ASAN_OPTIONS=halt_on_error=1")
  if(ARG_LABELS)
    set_tests_properties(${name}_replay PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
