# Two builds of one commit in two folders give the same bytes where the toolchain allows: the
# source and build folders are mapped out of the debug information (the compile folder, file
# names), __FILE__ and the assertions' texts. -ffile-prefix-map stands for the debug, macro and
# profile maps; GCC takes the last map that matches, so the build folder's comes last. ccache,
# with CCACHE_BASEDIR set to the clone (scripts/test does), hashes the maps relative to it, so
# clones in other folders still share its entries.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${CMAKE_BINARY_DIR}" build_in_source)
  if(NOT build_in_source)
    add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=./build)
  endif()
endif()
