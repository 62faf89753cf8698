find_package(GTest REQUIRED)
include(GoogleTest)

# GoogleTest prints this for a test that skipped itself (GTEST_SKIP, for
# example without QEMU or without the image); ctest then reports the test as
# skipped instead of passed.
set(NVME_GTEST_SKIPPED_REGEX "\\[  SKIPPED \\]")

# nvme_discover_tests(TARGET [PROPERTIES name value...])
# Every test case of a GoogleTest executable becomes a ctest entry, with the
# common timeouts and skip detection; PROPERTIES adds more.
function(nvme_discover_tests name)
  cmake_parse_arguments(D "" "" "PROPERTIES" ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "${NVME_GTEST_SKIPPED_REGEX}" ${D_PROPERTIES})
endfunction()

# nvme_add_test(NAME SOURCES a.cpp b.cpp LIBS lib...)
# One GoogleTest executable; every test case becomes a ctest entry.
function(nvme_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  nvme_discover_tests(${name})
endfunction()
