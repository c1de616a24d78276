# cmake -DCOMPILER=<clang++> -DPCH=<file> -DROOT=<source folder> -P pch_sum.cmake
# Writes <file>.sum: what the precompiled header was made from (its options and the contents of
# every file it read) with the checkout's folder left out. ccache hashes this in place of the
# header, which names that folder, so a clean clone elsewhere hits on the groups that load it.
execute_process(COMMAND "${COMPILER}" -module-file-info "${PCH}" OUTPUT_VARIABLE info ERROR_VARIABLE err
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${PCH}: ${err}")
endif()
string(REGEX MATCHALL "Input file: [^\n]+" inputs "${info}")
if(NOT inputs)
  message(FATAL_ERROR "${PCH} lists no input files")
endif()
set(text "${info}")
foreach(line IN LISTS inputs)
  string(REGEX REPLACE "^Input file: (.+)$" "\\1" path "${line}")
  string(REGEX REPLACE " \\[System\\]$" "" path "${path}")
  file(SHA256 "${path}" digest)
  string(APPEND text "${digest}\n")
endforeach()
string(REPLACE "${ROOT}" "" text "${text}")
string(SHA256 sum "${text}")
file(WRITE "${PCH}.sum" "${sum}\n")
