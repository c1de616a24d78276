# Build stamps (version, git sha, dirty flag, build time) written to a generated source at build
# time; the file is rewritten only when a stamp changed, so an unchanged tree relinks nothing.
set(KELTO_STAMP_CPP "${CMAKE_BINARY_DIR}/generated/build_stamp.cpp")
add_custom_target(kelto_build_stamp
  COMMAND "${CMAKE_COMMAND}"
          -DOUT=${KELTO_STAMP_CPP}
          -DSRC=${CMAKE_SOURCE_DIR}
          -DVERSION=${PROJECT_VERSION}
          -P "${CMAKE_SOURCE_DIR}/cmake/gen_build_stamp.cmake"
  BYPRODUCTS "${KELTO_STAMP_CPP}"
  COMMENT "Stamping build"
  VERBATIM)
