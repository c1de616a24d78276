# Writes the build-stamp source. The build time is the last commit's time when the tree is clean,
# so clean rebuilds of one commit are identical; a dirty tree is stamped with the current time.
find_package(Git QUIET)
set(sha "0000000000000000000000000000000000000000")
set(dirty "true")
set(when "")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD WORKING_DIRECTORY "${SRC}"
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(sha "${out}")
    execute_process(COMMAND "${GIT_EXECUTABLE}" status --porcelain --untracked-files=no
                    WORKING_DIRECTORY "${SRC}" OUTPUT_VARIABLE st RESULT_VARIABLE rc2 ERROR_QUIET)
    if(rc2 EQUAL 0 AND st STREQUAL "")
      set(dirty "false")
      execute_process(COMMAND "${GIT_EXECUTABLE}" show -s --format=%ct HEAD WORKING_DIRECTORY "${SRC}"
                      OUTPUT_VARIABLE ct OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(ct MATCHES "^[0-9]+$")
        set(ENV{SOURCE_DATE_EPOCH} "${ct}")
        string(TIMESTAMP when "%Y-%m-%dT%H:%M:%SZ" UTC)
      endif()
    endif()
  endif()
endif()
if(when STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP when "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
set(content "// Generated at build time; do not edit.
#include \"core/build_info.hpp\"
namespace kelto {
const char* const kBuildVersion = \"${VERSION}\";
const char* const kBuildGitSha = \"${sha}\";
const char* const kBuildGitDirty = \"${dirty}\";
const char* const kBuildTime = \"${when}\";
}  // namespace kelto
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
