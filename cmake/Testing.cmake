# How every test is registered, in every build:
#   tolvik_add_test(NAME COMMAND WORD... [common arguments])
#   tolvik_add_gtest(TARGET SOURCES FILE... [LIBRARIES LIB...] [DEPENDS TARGET...]
#                    [DEVICE] [common arguments])
# with the common arguments
#   [TIMEOUT SECONDS] [NEEDS TOOL...] [LABELS LABEL...] [PROPERTIES NAME VALUE...]
# TIMEOUT is the preset's time limit where not given; a GoogleTest executable
# takes one label at most; PROPERTIES are CTest's other test properties
# (SKIP_RETURN_CODE, fixtures, COST).
# A tool in NEEDS is looked for on PATH (TOLVIK_TOOL_<TOOL> holds where, in the
# cache). A test whose tool is missing is left out, and configuring says so
# once per tool with the tests left out: a warning, or an error where
# TOLVIK_REQUIRE_ALL_TESTS is on (as CI sets it, through the presets'
# TOLVIK_REQUIRE_ALL_TESTS environment variable). Tests that a build leaves
# out on purpose (a cross build that cannot run a host-only test, a sanitizer
# build) are not registered at all and need no word; nor is anything in a
# build with BUILD_TESTING off (the Debian package's nocheck build).
# (TOLVIK_REQUIRE_ALL_TESTS is an option of every build, tests or not, so
# that the presets may set it in all.)

# tolvik_missing_tools(OUT TOOL...): OUT is the TOOLs not on this machine.
function(tolvik_missing_tools out)
  set(missing)
  foreach(tool IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "TOLVIK_TOOL_${tool}" variable)
    string(TOUPPER "${variable}" variable)
    # On PATH alone, where the tests look for it.
    find_program(${variable} "${tool}" PATHS ENV PATH NO_DEFAULT_PATH
      DOC "Where ${tool} is, for the tests that need it")
    if(NOT ${variable} OR NOT EXISTS "${${variable}}")
      list(APPEND missing "${tool}")
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# tolvik_leave_out(TEST TOOL...): TEST is left out for want of each TOOL,
# said when configuring ends (tolvik_report_left_out).
function(tolvik_leave_out test)
  foreach(tool IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY TOLVIK_MISSING_TOOLS "${tool}")
    set_property(GLOBAL APPEND PROPERTY "TOLVIK_LEFT_OUT_FOR_${tool}" "${test}")
  endforeach()
endfunction()

function(tolvik_report_left_out)
  get_property(tools GLOBAL PROPERTY TOLVIK_MISSING_TOOLS)
  list(REMOVE_DUPLICATES tools)
  if(TOLVIK_REQUIRE_ALL_TESTS)
    set(mode SEND_ERROR)
    set(consequence "TOLVIK_REQUIRE_ALL_TESTS is on, so this build may not leave them out")
  else()
    set(mode WARNING)
    set(consequence "the build goes on without them")
  endif()
  foreach(tool IN LISTS tools)
    get_property(tests GLOBAL PROPERTY "TOLVIK_LEFT_OUT_FOR_${tool}")
    list(JOIN tests ", " tests)
    message(${mode} "${tool} is missing (scripts/setup installs it), so these tests are left out: "
      "${tests}; ${consequence}.")
  endforeach()
endfunction()
cmake_language(DEFER CALL tolvik_report_left_out)

# A test that runs COMMAND.
function(tolvik_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "COMMAND;NEEDS;LABELS;PROPERTIES")
  if(NOT arg_COMMAND OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tolvik_add_test(${name}): no COMMAND, or unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  tolvik_missing_tools(missing ${arg_NEEDS})
  if(missing)
    tolvik_leave_out(${name} ${missing})
    return()
  endif()
  add_test(NAME ${name} COMMAND ${arg_COMMAND})
  if(arg_TIMEOUT)
    set_property(TEST ${name} PROPERTY TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_LABELS)
    set_property(TEST ${name} PROPERTY LABELS ${arg_LABELS})
  endif()
  # One property at a time, so that a value may be a list ("a;b").
  list(LENGTH arg_PROPERTIES count)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(index RANGE 0 ${last} 2)
      math(EXPR value_index "${index} + 1")
      list(GET arg_PROPERTIES ${index} property)
      list(GET arg_PROPERTIES ${value_index} value)
      set_property(TEST ${name} PROPERTY ${property} ${value})
    endforeach()
  endif()
endfunction()

# A GoogleTest executable TARGET from SOURCES, built after the DEPENDS
# targets, its tests registered one by one. With DEVICE, each test runs in the
# sandbox with fresh empty folders at /appconfig and /userpersist and with
# sleeps shortened a hundredfold. No target is made where a tool is missing.
function(tolvik_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DEVICE" "TIMEOUT"
    "SOURCES;LIBRARIES;DEPENDS;NEEDS;LABELS;PROPERTIES")
  list(LENGTH arg_LABELS labels)
  if(NOT arg_SOURCES OR arg_UNPARSED_ARGUMENTS OR labels GREATER 1)
    message(FATAL_ERROR "tolvik_add_gtest(${target}): no SOURCES, more than one label, "
      "or unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  tolvik_missing_tools(missing ${arg_NEEDS})
  if(missing)
    tolvik_leave_out(${target} ${missing})
    return()
  endif()
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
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
  # GoogleTest's module takes the properties as one list: a value is one word.
  set(properties ${arg_PROPERTIES})
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_LABELS)
    list(APPEND properties LABELS ${arg_LABELS})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# The booted systems' build (system/) has its own test support.
if(TOLVIK_SYSTEM)
  return()
endif()

# Test support shared by every folder: GoogleTest, and the sandbox in which
# tests that touch the device folders run. Without either, every test is left
# out (and said so, as for any missing tool).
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
tolvik_missing_tools(missing bwrap)
if(NOT GTest_FOUND)
  list(APPEND missing GoogleTest)
endif()
if(missing)
  tolvik_leave_out("every test" ${missing})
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
