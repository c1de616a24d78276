# kelto_discover_suites(<target> [BATCH n] [PROPERTIES name value ...]): one CTest entry per
# GoogleTest suite of a test program (per n suites in their listed order with BATCH, named after
# them joined by "+"), in place of gtest_discover_tests' entry per case. A sanitizer program's start
# and its leak check at exit cost more CPU than most cases themselves, so a case per process spent
# most of the test run's time starting programs. The entries are listed when ctest runs (as
# gtest_discover_tests' PRE_TEST mode does), named after the suite and run with
# --gtest_filter=<suite>.*; each writes a GoogleTest XML report under Testing/gtest/, which
# scripts/skipped_tests.py reads for the skipped cases and their reasons. A property value holds no
# list (as with gtest_discover_tests). BATCH suits programs of short suites, where the start and
# leak check of each process cost as much as the cases.
set(KELTO_SUITES_RUNTIME "${CMAKE_CURRENT_LIST_DIR}/kelto_suites_runtime.cmake")

function(kelto_discover_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 KDS "" "BATCH" "PROPERTIES")
  if(NOT KDS_BATCH)
    set(KDS_BATCH 1)
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  set(props "")
  foreach(p IN LISTS KDS_PROPERTIES)
    string(APPEND props "  [==[${p}]==]\n")
  endforeach()
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(kelto_suites_target [==[${target}]==])
set(kelto_suites_exe [==[$<TARGET_FILE:${target}>]==])
set(kelto_suites_list [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_${KDS_BATCH}.cmake]==])
set(kelto_suites_batch ${KDS_BATCH})
set(kelto_suites_workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(kelto_suites_reports [==[${CMAKE_BINARY_DIR}/Testing/gtest/${target}]==])
set(kelto_suites_properties
${props})
include([==[${KELTO_SUITES_RUNTIME}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
