# Test support shared by every folder: GoogleTest, and the sandbox in which
# tests that touch the device folders run. Without either, the build goes on
# with the tests left out (the test presets then fail for want of tests).
if(CMAKE_CROSSCOMPILING)
  # Built for the target from Debian's googletest sources.
  set(TOLVIK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(EXISTS "${TOLVIK_GOOGLETEST_SOURCE}/CMakeLists.txt")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(CMAKE_POLICY_DEFAULT_CMP0069 NEW)  # let it take link-time optimisation too
    add_subdirectory("${TOLVIK_GOOGLETEST_SOURCE}" googletest EXCLUDE_FROM_ALL SYSTEM)
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
    set(GTest_FOUND TRUE)
  endif()
else()
  find_package(GTest)
endif()
find_program(BWRAP bwrap)
if(NOT GTest_FOUND OR NOT BWRAP)
  message(WARNING "Tests left out: they need GoogleTest and bubblewrap (scripts/setup installs them)")
  set(BUILD_TESTING OFF)
  return()
endif()
include(GoogleTest)

set(TOLVIK_SANDBOX "${PROJECT_SOURCE_DIR}/scripts/sandbox")
set(TOLVIK_FASTCLOCK "${PROJECT_BINARY_DIR}/support/libfastclock.so")
# The sandbox's option that preloads the fast clock into the program under
# test: under qemu-arm it must reach the emulated program only, not qemu itself.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(TOLVIK_FASTCLOCK_OPTION --fastclock-emulated)
else()
  set(TOLVIK_FASTCLOCK_OPTION --fastclock)
endif()

# A GoogleTest executable from SOURCES, its tests registered one by one, each
# with the preset's time limit or TIMEOUT seconds.
# With DEVICE, each test runs in the sandbox with fresh empty folders at
# /appconfig and /userpersist and with sleeps shortened a hundredfold.
function(tolvik_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DEVICE" "TIMEOUT" "SOURCES;LIBRARIES")
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  if(arg_DEVICE)
    add_dependencies(${target} fastclock)
    # The runner of the test executable, used both to list and to run its
    # tests. Since CMake 3.29 (policy CMP0158) a host build ignores a
    # CROSSCOMPILING_EMULATOR, so the sandbox goes in TEST_LAUNCHER there; the
    # tests themselves also refuse to run outside it.
    set(sandbox ${TOLVIK_SANDBOX} --scratch-device
      --ro-bind ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}
      ${TOLVIK_FASTCLOCK_OPTION} ${TOLVIK_FASTCLOCK} --)
    if(POLICY CMP0158)
      set_property(TARGET ${target} PROPERTY TEST_LAUNCHER ${sandbox})
    else()
      set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
        ${sandbox} ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
  endif()
  if(arg_TIMEOUT)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${arg_TIMEOUT})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
