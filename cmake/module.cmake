# pxd_module(NAME SOURCES src... [LIBS lib...] [PRIVATE_LIBS lib...] [TEST_SOURCES src...]
#            [TEST_LIBS lib...] [TSAN])
# A library of the tool kit: the static library NAME of its folder's sources, included from the
# top of the tree, linked with LIBS for its users too and with PRIVATE_LIBS for itself alone. With
# testing on, its unit test NAME_test, from TEST_SOURCES or else NAME_test.cc when the folder has
# one, linked with the library, TEST_LIBS and GoogleTest's main. TSAN: the test runs threads, so it
# carries the label tsan, which the ThreadSanitizer presets build and run.
function(pxd_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TSAN" ""
                        "SOURCES;LIBS;PRIVATE_LIBS;TEST_SOURCES;TEST_LIBS")
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${arg_LIBS} PRIVATE ${arg_PRIVATE_LIBS})
  if(NOT arg_TEST_SOURCES AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}_test.cc)
    set(arg_TEST_SOURCES ${name}_test.cc)
  endif()
  if(BUILD_TESTING AND arg_TEST_SOURCES)
    add_executable(${name}_test ${arg_TEST_SOURCES})
    target_link_libraries(${name}_test PRIVATE ${name} ${arg_TEST_LIBS} GTest::gtest_main)
    if(arg_TSAN)
      gtest_discover_tests(${name}_test PROPERTIES LABELS tsan)
      add_dependencies(tsan_tests ${name}_test)
    else()
      gtest_discover_tests(${name}_test)
    endif()
  endif()
endfunction()
