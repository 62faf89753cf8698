find_package(GTest REQUIRED)
include(GoogleTest)

# nvme_add_test(NAME SOURCES a.cpp b.cpp LIBS lib...)
# One GoogleTest executable; every test case becomes a ctest entry.
function(nvme_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
