# The build id: first eight hex digits of the source commit (eight zeros outside a checkout)
# and the ten-digit Unix time of the build, fixed when the build is configured.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse --short=8 HEAD
  OUTPUT_VARIABLE QUILLORIN_GIT_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE git_rc ERROR_QUIET)
if(NOT git_rc EQUAL 0 OR NOT QUILLORIN_GIT_HASH MATCHES "^[0-9a-f]+$")
  set(QUILLORIN_GIT_HASH "00000000")
endif()
string(SUBSTRING "${QUILLORIN_GIT_HASH}00000000" 0 8 QUILLORIN_GIT_HASH)
string(TIMESTAMP QUILLORIN_BUILD_TIME "%s" UTC)
string(LENGTH "${QUILLORIN_BUILD_TIME}" build_time_len)
while(build_time_len LESS 10)
  set(QUILLORIN_BUILD_TIME "0${QUILLORIN_BUILD_TIME}")
  string(LENGTH "${QUILLORIN_BUILD_TIME}" build_time_len)
endwhile()
set(QUILLORIN_BUILD_ID "${QUILLORIN_GIT_HASH}-${QUILLORIN_BUILD_TIME}")
configure_file(${CMAKE_SOURCE_DIR}/src/core/build_info.cpp.in ${CMAKE_BINARY_DIR}/generated/build_info.cpp @ONLY)
# The identity and the version as compile-time constants (core/app_identity.h).
configure_file(${CMAKE_SOURCE_DIR}/src/core/app_identity.h.in ${CMAKE_BINARY_DIR}/generated/include/core/app_identity.h
  @ONLY)
