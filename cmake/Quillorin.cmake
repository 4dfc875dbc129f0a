# Adds every immediate sub-folder of DIR that has a CMakeLists.txt, in name order.
function(quillorin_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# quillorin_module(NAME SOURCES ... [LIBS ...]) -> static library q_NAME with src/ on the include path.
function(quillorin_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(q_${name} STATIC ${M_SOURCES})
  target_include_directories(q_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(q_${name} PUBLIC ${M_LIBS})
endfunction()

# quillorin_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [LAUNCHER command ...] [DEPENDS target ...]
#                [ENV VAR=value ...] [RESOURCE_LOCK name] [TIMEOUT seconds]) -> GoogleTest executable
# registered with ctest. LAUNCHER runs it through a wrapper (a private bus, a display, a sound
# server); DEPENDS names the programs it starts (built first); ENV adds to the common environment.
function(quillorin_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS;LABELS;LAUNCHER;DEPENDS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # Test code is compiled once and run briefly: less optimisation and line tables only halve its
  # compile time (GoogleTest's macros are heavy), while the libraries under test stay optimised.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QUILLORIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUILLORIN_BINARY_DIR=${CMAKE_BINARY_DIR};LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp;${T_ENV}"
    TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # A start of the real application brings a web process, a network process, a display server and
  # a window manager: counted as three slots, `ctest -j` runs no more of them than the cores carry,
  # so their waits on the desktop are not starved by each other.
  if("quillorin" IN_LIST T_DEPENDS)
    set_tests_properties(${name} PROPERTIES PROCESSORS 3)
  endif()
endfunction()

# The privacy document is looked up beside the running executable: quillorin_place_privacy_doc(TARGET)
# copies it next to TARGET (the application, qcmd, the in-process contract runner), whatever the
# order the folders are read in. A step with an output, not a target that always runs, so a build
# with no change has nothing to do.
set(QUILLORIN_PRIVACY_DOC ${CMAKE_SOURCE_DIR}/assets/PRIVACY_SECURITY.md)
function(quillorin_place_privacy_doc exe)
  # An executable goes to the build folder of the CMakeLists.txt that adds it.
  get_target_property(exe_dir ${exe} BINARY_DIR)
  set(placed ${exe_dir}/PRIVACY_SECURITY.md)
  add_custom_command(OUTPUT ${placed}
    COMMAND ${CMAKE_COMMAND} -E copy ${QUILLORIN_PRIVACY_DOC} ${placed}
    DEPENDS ${QUILLORIN_PRIVACY_DOC}
    VERBATIM)
  add_custom_target(q_privacy_doc_${exe} DEPENDS ${placed})
  add_dependencies(${exe} q_privacy_doc_${exe})
endfunction()
