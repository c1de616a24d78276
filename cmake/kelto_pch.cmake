# The outside headers nearly every group includes, compiled once into a precompiled header that
# the clang build's libraries and test programs load instead of parsing them again: a sixth less
# compile in the sanitizer build (docs/performance.md). GCC builds (the release build) parse them.
option(KELTO_PCH "Precompile the most included outside headers (clang builds)" ON)
set(kelto_pch_common <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <unordered_map> <vector>
    <nlohmann/json.hpp> <fmt/format.h>)
set(KELTO_PCH_ON OFF)
if(KELTO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KELTO_PCH_ON ON)
  # No modification times in the header: it must be the same file in every clone.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/pch/pch.cpp" CONTENT "" @ONLY)
  set(kinds lib)
  if(KELTO_TESTS)
    list(APPEND kinds tests)
  endif()
  foreach(kind IN LISTS kinds)
    set(donor kelto_pch_${kind})
    add_library(${donor} OBJECT "${CMAKE_BINARY_DIR}/pch/pch.cpp")
    target_link_libraries(${donor} PRIVATE Threads::Threads nlohmann_json::nlohmann_json fmt::fmt)
    set(headers ${kelto_pch_common})
    if(kind STREQUAL "tests")
      target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${donor} PRIVATE ${headers})
    # Made anew in every build folder: a header from the cache would name the folder it was made in.
    set_target_properties(${donor} PROPERTIES CXX_COMPILER_LAUNCHER "")
    # CMake's own place for the target's header.
    set(pch "${CMAKE_BINARY_DIR}/CMakeFiles/${donor}.dir/cmake_pch.hxx.pch")
    add_custom_command(OUTPUT "${pch}.sum"
                       COMMAND "${CMAKE_COMMAND}" "-DCOMPILER=${CMAKE_CXX_COMPILER}" "-DPCH=${pch}"
                               "-DROOT=${CMAKE_SOURCE_DIR}" -P "${CMAKE_SOURCE_DIR}/cmake/pch_sum.cmake"
                       DEPENDS "${pch}" "${CMAKE_SOURCE_DIR}/cmake/pch_sum.cmake" VERBATIM)
    add_custom_target(${donor}_sum DEPENDS "${pch}.sum")
  endforeach()
endif()

# kelto_use_pch(<target> lib|tests): the target's sources load the shared header (tests: with
# GoogleTest's), but for those marked SKIP_PRECOMPILE_HEADERS (a source compiled with other
# options than the header was). Named by -include-pch alone, which ccache takes as a path to the
# header it hashes by its .sum, not by CMake's own use of it, which also names the header's source
# by its full path.
function(kelto_use_pch target kind)
  if(KELTO_PCH_ON)
    set(pch "${CMAKE_BINARY_DIR}/CMakeFiles/kelto_pch_${kind}.dir/cmake_pch.hxx.pch")
    get_target_property(sources ${target} SOURCES)
    set(skipped "")
    foreach(source IN LISTS sources)
      get_source_file_property(skip "${source}" TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
      if(skip)
        list(APPEND skipped "${source}")
      endif()
    endforeach()
    if(skipped)
      list(REMOVE_ITEM sources ${skipped})
      set_property(SOURCE ${sources} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -include-pch "${pch}")
    else()
      target_compile_options(${target} PRIVATE "SHELL:-include-pch ${pch}")
    endif()
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS "${pch};${pch}.sum")
    add_dependencies(${target} kelto_pch_${kind}_sum)
  endif()
endfunction()

# kelto_sanitizer_optimised(<sources...>): in the sanitizer build these sources of the current
# folder compile alone at -O1, outside the groups and without the unoptimised shared header: code
# every test runs through (parsing JSON, scanning statements) cost far more CPU at -O0 than their
# few seconds of optimised compile.
function(kelto_sanitizer_optimised)
  if(KELTO_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O1 SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()
