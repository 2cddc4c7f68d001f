# pxd_module(NAME SOURCES src... [LIBS lib...] [TEST_LIBS lib...])
# A module of the tool kit: the static library NAME of its folder's sources, included from the top
# of the tree and linked with LIBS for its users too; with testing on, its unit test NAME_test from
# NAME_test.cc, linked with the library, TEST_LIBS and GoogleTest's main.
function(pxd_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS;TEST_LIBS")
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${arg_LIBS})
  if(BUILD_TESTING)
    add_executable(${name}_test ${name}_test.cc)
    target_link_libraries(${name}_test PRIVATE ${name} ${arg_TEST_LIBS} GTest::gtest_main)
    gtest_discover_tests(${name}_test)
  endif()
endfunction()
