# Test support shared by every folder: GoogleTest, and the sandbox in which
# tests that touch the device folders run. Without either, the build goes on
# with the tests left out (the test presets then fail for want of tests).
find_package(GTest)
find_program(BWRAP bwrap)
if(NOT GTest_FOUND OR NOT BWRAP)
  message(WARNING "Tests left out: they need GoogleTest and bubblewrap (scripts/setup installs them)")
  set(BUILD_TESTING OFF)
  return()
endif()
include(GoogleTest)

set(TOLVIK_SANDBOX "${PROJECT_SOURCE_DIR}/scripts/sandbox")
set(TOLVIK_FASTCLOCK "${PROJECT_BINARY_DIR}/tests/libfastclock.so")

# A GoogleTest executable from SOURCES, its tests registered one by one.
# With DEVICE, each test runs in the sandbox with fresh empty folders at
# /appconfig and /userpersist and with sleeps shortened a hundredfold.
function(tolvik_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DEVICE" "" "SOURCES;LIBRARIES")
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  if(arg_DEVICE)
    add_dependencies(${target} fastclock)
    # The runner of the test executable, used both to list and to run its tests.
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
      "${TOLVIK_SANDBOX};--scratch-device;--ro-bind;${PROJECT_BINARY_DIR};${PROJECT_BINARY_DIR};--setenv;LD_PRELOAD;${TOLVIK_FASTCLOCK};--")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()
