#!/bin/bash
# A tool that a test needs, missing, is said when configuring: this source
# configured in a scratch folder with valgrind pointed at a path that does
# not exist (TOLVIK_TOOL_VALGRIND) leaves the long-run test out with a warning
# that names valgrind and the test, fails to configure with
# TOLVIK_REQUIRE_ALL_TESTS on (as CI sets it), and configures without a word
# with the tests off (the Debian package's nocheck build) though the option
# is on.
#   missingTool_test.sh --source SOURCE --c-compiler CC --cxx-compiler CXX
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--source SOURCE" "--c-compiler CC" "--cxx-compiler CXX" -- "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-missing-tool.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# configure LOG SETTING...: configures the scratch build, its output (lines
# joined, as CMake wraps its messages) in LOG; returns cmake's status.
configure() {
  local log=$work/$1 status=0
  shift
  cmake -S "$source" -B "$work/build" -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_CXX_COMPILER="$cxx_compiler" \
    -DTOLVIK_TOOL_VALGRIND=/nonexistent/valgrind "$@" >"$log.raw" 2>&1 || status=$?
  tr -s ' \n' '  ' <"$log.raw" >"$log"
  return $status
}
said() { grep -qF "$2" "$work/$1"; }
left_out='valgrind is missing (scripts/setup installs it), so these tests are left out: longRun_test;'

configure warning.log -DTOLVIK_REQUIRE_ALL_TESTS=OFF || { cat "$work/warning.log.raw" >&2; fail "configure failed without the option"; }
said warning.log "CMake Warning" && said warning.log "$left_out" ||
  { cat "$work/warning.log.raw" >&2; fail "no warning that names valgrind and longRun_test"; }
! grep -q longRun_test "$work/build/CTestTestfile.cmake" "$work/build/tests/CTestTestfile.cmake" ||
  fail "longRun_test is registered though valgrind is missing"
grep -q tolvik_test "$work/build/tests/CTestTestfile.cmake" || fail "the tests that have their tools are not registered"

if configure required.log -DTOLVIK_REQUIRE_ALL_TESTS=ON; then
  cat "$work/required.log.raw" >&2
  fail "configured with TOLVIK_REQUIRE_ALL_TESTS on and valgrind missing"
fi
said required.log "CMake Error" && said required.log "$left_out" ||
  { cat "$work/required.log.raw" >&2; fail "the error does not name valgrind and longRun_test"; }

configure nocheck.log -DTOLVIK_REQUIRE_ALL_TESTS=ON -DBUILD_TESTING=OFF ||
  { cat "$work/nocheck.log.raw" >&2; fail "the build without tests failed to configure"; }
! said nocheck.log valgrind || { cat "$work/nocheck.log.raw" >&2; fail "the build without tests spoke of valgrind"; }

echo "missing valgrind: a warning, an error under TOLVIK_REQUIRE_ALL_TESTS, nothing without tests"
