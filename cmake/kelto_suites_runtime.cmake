# Run by ctest through a test program's include file (cmake/kelto_suites.cmake): lists the
# program's suites again when the program or this script is newer than the list, then adds them.
if(NOT EXISTS "${kelto_suites_exe}")
  # As gtest_discover_tests does: a program that is not built shows as one failing entry.
  add_test("${kelto_suites_target}_NOT_BUILT" "${kelto_suites_target}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${kelto_suites_list}" OR "${kelto_suites_exe}" IS_NEWER_THAN "${kelto_suites_list}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${kelto_suites_list}")
  # A loaded machine lists a sanitizer program's tests in seconds.
  execute_process(COMMAND "${kelto_suites_exe}" --gtest_list_tests
                  WORKING_DIRECTORY "${kelto_suites_workdir}" TIMEOUT 120
                  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${kelto_suites_exe} failed (${listed}):\n${listing}${listing_err}")
  endif()
  set(props "")
  foreach(p IN LISTS kelto_suites_properties)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    # A suite's line is its name and a dot, with "  # TypeParam = ..." after it for typed suites;
    # its cases follow, indented.
    if(line MATCHES "^([^ #][^ ]*)\\.(  #.*)?$")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(content "")
  list(LENGTH suites total)
  set(at 0)
  while(at LESS total)
    # SUBLIST stops at the end of the list.
    list(SUBLIST suites ${at} ${kelto_suites_batch} names)
    list(JOIN names "+" name)
    list(TRANSFORM names APPEND ".*" OUTPUT_VARIABLE filter)
    list(JOIN filter ":" filter)
    # After the first suite alone: the joined names could pass a file name's length.
    list(GET names 0 first)
    string(MAKE_C_IDENTIFIER "${first}" report)
    string(APPEND content
           "add_test([==[${name}]==] [==[${kelto_suites_exe}]==] [==[--gtest_filter=${filter}]==]"
           " [==[--gtest_output=xml:${kelto_suites_reports}/${report}.xml]==])\n"
           "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${kelto_suites_workdir}]==]"
           " TIMEOUT 1800${props})\n")
    math(EXPR at "${at} + ${kelto_suites_batch}")
  endwhile()
  file(WRITE "${kelto_suites_list}" "${content}")
endif()
include("${kelto_suites_list}")
