# kelto_area(<name> [UNITY_TESTS] [PUBLIC deps...] [PRIVATE deps...] [TEST_DEPS deps...] [TEST_PROPERTIES props...])
# One static library kelto_<name> from every .cpp below agent/<name>/ (sub-folders included, tests
# excluded), and, when agent/<name>/**/tests/ has sources, one test program <name>_tests.
# The library's and the test program's sources compile in groups when KELTO_UNITY_BATCH is set
# (cmake/kelto_unity.cmake), so no two files of a folder may define the same file-local name, nor
# two headers the same name; a tests/*_main.cpp is another program's and stays out. UNITY_TESTS is
# accepted and changes nothing: every folder is grouped.
function(kelto_area name)
  cmake_parse_arguments(PARSE_ARGV 1 AREA "UNITY_TESTS" "" "PUBLIC;PRIVATE;TEST_DEPS;EXTRA_SOURCES;TEST_PROPERTIES")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "/tests/")
  list(FILTER tests INCLUDE REGEX "/tests/")
  list(FILTER tests EXCLUDE REGEX "/tests/[^/]*_main\\.cpp$")
  list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")

  kelto_unity_sources(sources kelto_${name} ${sources})
  add_library(kelto_${name} STATIC ${sources} ${AREA_EXTRA_SOURCES})
  target_include_directories(kelto_${name} PUBLIC "${KELTO_AGENT_ROOT}")
  target_link_libraries(kelto_${name} PUBLIC ${AREA_PUBLIC} PRIVATE ${AREA_PRIVATE})
  kelto_use_pch(kelto_${name} lib)
  if(KELTO_UNITY_BATCH GREATER 1)
    # In a group every source is an included file, where GCC warns of each class that holds a
    # file-local type; compiled alone the same class is the main file's and draws no warning. And
    # a group inlines more, which meets GCC bug 105329 (KELTO_TEST_CXX_OPTIONS) in optimised builds.
    target_compile_options(kelto_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>
                                                 ${KELTO_TEST_CXX_OPTIONS})
  endif()

  if(KELTO_TESTS AND tests)
    kelto_unity_sources(tests ${name}_tests ${tests})
    add_executable(${name}_tests ${tests})
    target_compile_options(${name}_tests PRIVATE ${KELTO_TEST_CXX_OPTIONS})
    kelto_use_pch(${name}_tests tests)
    target_link_libraries(${name}_tests PRIVATE kelto_${name} ${AREA_TEST_DEPS} kelto_test_support
                          GTest::gtest GTest::gmock GTest::gtest_main)
    kelto_discover_suites(${name}_tests BATCH 8 PROPERTIES LABELS unit ${AREA_TEST_PROPERTIES})
  endif()
endfunction()
