#!/bin/bash
# What scripts/setup installs for running the service (setup run, which
# scripts/run calls) holds what building and running need and none of the
# tools that only the tests, the packages and the booted systems need, nor
# debian/control's build dependencies (debhelper among them); the profiles
# of the tests hold every one of those tools, which shows that the check
# below can say bad.
#   setup_test.sh --setup SETUP
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--setup SETUP" -- "$@"

fail() { echo "FAIL: $*" >&2; exit 1; }
needed=(build-essential cmake rapidjson-dev libxxhash-dev bubblewrap)
test_tools=(devscripts debhelper lintian debootstrap piuparts libgtest-dev googletest valgrind strace
  busybox busybox-static systemd qemu-user qemu-system-arm diffoscope-minimal clang)
# The entries of LIST that are test tools or build dependencies, one a line.
testing_entries() {  # LIST
  grep -xF -f <(printf '%s\n' "${test_tools[@]}") <<<"$1" || true
  grep '^build-dep ' <<<"$1" || true
}

run=$("$setup" --print run)
for package in "${needed[@]}"; do
  grep -qxF "$package" <<<"$run" || fail "setup run does not install $package"
done
report=$(testing_entries "$run")
[[ -z $report ]] || fail "setup run installs what only the tests need: $(paste -sd ' ' <<<"$report")"

tested=$("$setup" --print default armhf system)
for package in devscripts debhelper lintian debootstrap piuparts libgtest-dev valgrind strace busybox systemd; do
  grep -qxF "$package" <<<"$(testing_entries "$tested")" || fail "the test profiles' list lacks $package"
done
grep -qx 'build-dep nocheck' <<<"$tested" || fail "the test profiles do not install the build dependencies"
echo "setup run: $(paste -sd ' ' <<<"$run")"
