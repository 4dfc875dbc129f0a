# The build id: first eight hex digits of the source commit (eight zeros outside a checkout)
# and a ten-digit Unix time that belongs to the source, not to the build: SOURCE_DATE_EPOCH when
# set, else the commit's time (zeros outside a checkout). A configure with no change then writes
# nothing new, so nothing relinks, and two builds of one commit carry the same id.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse --short=8 HEAD
  OUTPUT_VARIABLE QUILLORIN_GIT_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE git_rc ERROR_QUIET)
if(NOT git_rc EQUAL 0 OR NOT QUILLORIN_GIT_HASH MATCHES "^[0-9a-f]+$")
  set(QUILLORIN_GIT_HASH "00000000")
endif()
string(SUBSTRING "${QUILLORIN_GIT_HASH}00000000" 0 8 QUILLORIN_GIT_HASH)
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(QUILLORIN_BUILD_TIME "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct HEAD
    OUTPUT_VARIABLE QUILLORIN_BUILD_TIME OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_rc ERROR_QUIET)
  if(NOT git_rc EQUAL 0 OR NOT QUILLORIN_BUILD_TIME MATCHES "^[0-9]+$")
    set(QUILLORIN_BUILD_TIME "0")
  endif()
endif()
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
