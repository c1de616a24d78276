# kelto_unity_sources(<out-var> <name> <sources...>)
# With KELTO_UNITY_BATCH above 1, sets <out-var> to generated files that each include that many of
# the sources (sorted), so the headers they share are parsed and their inline code emitted once per
# group instead of once per file: most of a sanitizer build's time. Otherwise <out-var> is the
# sources as given. CMake's own unity build is not used: it includes the sources by absolute path,
# which would give every clone its own ccache entries; these include them by a path relative to the
# generated file, which is the same in every clone with the same build folder.
function(kelto_unity_sources out name)
  set(sources ${ARGN})
  if(NOT KELTO_UNITY_BATCH OR KELTO_UNITY_BATCH LESS 2)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  list(SORT sources)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/unity/${name}")
  set(generated "")
  set(content "")
  set(count 0)
  set(index 0)
  list(LENGTH sources total)
  math(EXPR last "${total} - 1")
  foreach(i RANGE ${last})
    list(GET sources ${i} source)
    file(RELATIVE_PATH relative "${dir}" "${source}")
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL KELTO_UNITY_BATCH OR i EQUAL last)
      set(file "${dir}/${name}_${index}.cpp")
      # Written only when the text changes, so a configure run rebuilds nothing by itself.
      file(CONFIGURE OUTPUT "${file}" CONTENT "${content}" @ONLY)
      list(APPEND generated "${file}")
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${generated} PARENT_SCOPE)
endfunction()
