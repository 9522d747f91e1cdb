#!/bin/bash
# cmake --install for each init system (TOLVIK_INIT_SYSTEM): each installs
# exactly its files, into a folder of its own compared with a list. systemd:
# the unit and the boot assessment's drop-in (where systemd does not read
# it); sysv: the init script; both (the default, as the Debian package):
# all of them. With TOLVIK_INSTALL_RCS_NAME, for a BusyBox rcS that runs
# /etc/init.d/S??*, the init script is /etc/init.d/S50tolvik alone; with
# TOLVIK_SYSTEMD_UNIT_DIR the unit goes there. Any other value is refused when
# configuring. (The Debian package, built by debian/rules with both, holds
# /etc/init.d/tolvik as its conffile: tests/package_test.sh.) In a build of
# its own, configured again for each case.
#   install_test.sh --source SOURCE --c-compiler CC --cxx-compiler CXX
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--source SOURCE" "--c-compiler CC" "--cxx-compiler CXX" -- "$@"
cc=$c_compiler cxx=$cxx_compiler

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# run LOG COMMAND...: runs COMMAND, its output kept in LOG and shown if it fails.
run() {
  local log=$work/$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}

build=$work/build
run configure.log cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
run build.log cmake --build "$build" -j 2

common="/usr/bin/tolvik
/usr/share/doc/tolvik/changelog.gz
/usr/share/doc/tolvik/copyright
/usr/share/man/man8/tolvik.8.gz"
systemd="/usr/lib/systemd/system/tolvik.service
/usr/share/tolvik/boot-assessment.conf"
# installs NAME EXPECTED SETTING...: configures with the SETTINGs and installs
# into a folder of its own, which must hold exactly the files EXPECTED.
installs() {
  local name=$1 expected=$2 root=$work/root-$1
  shift 2
  run "configure-$name.log" cmake "$build" "$@"
  DESTDIR=$root run "install-$name.log" cmake --install "$build"
  diff -u <(sort <<<"$expected") <(cd "$root" && find . ! -type d | sed 's/^\.//' | sort) >"$work/diff" ||
    fail "$name: cmake --install ($*) installed other files than these:
$(cat "$work/diff")"
  echo "$name: $(wc -l <<<"$expected") files, as listed"
}
installs both "$common
$systemd
/etc/init.d/tolvik"
installs systemd "$common
$systemd" -DTOLVIK_INIT_SYSTEM=systemd
installs sysv "$common
/etc/init.d/tolvik" -DTOLVIK_INIT_SYSTEM=sysv
installs sysv-rcs "$common
/etc/init.d/S50tolvik" -DTOLVIK_INIT_SYSTEM=sysv -DTOLVIK_INSTALL_RCS_NAME=ON
installs both-rcs "$common
$systemd
/etc/init.d/S50tolvik" -DTOLVIK_INIT_SYSTEM=both
installs systemd-unit-dir "$common
/lib/systemd/system/tolvik.service
/usr/share/tolvik/boot-assessment.conf" -DTOLVIK_INIT_SYSTEM=systemd -DTOLVIK_INSTALL_RCS_NAME=OFF \
  -DTOLVIK_SYSTEMD_UNIT_DIR=/lib/systemd/system

for name in sysv-rcs both-rcs; do
  script=$work/root-$name/etc/init.d/S50tolvik
  [[ -x $script ]] || fail "$name: S50tolvik is not executable"
  cmp "$script" "$build/tolvik.init" || fail "$name: S50tolvik is not the init script"
done
cmp "$work/root-systemd/usr/share/tolvik/boot-assessment.conf" "$source/packaging/boot-assessment.conf" ||
  fail "the drop-in installed is not packaging/boot-assessment.conf"
for value in upstart ""; do
  ! cmake "$build" -DTOLVIK_INIT_SYSTEM="$value" >"$work/refused.log" 2>&1 ||
    fail "TOLVIK_INIT_SYSTEM '$value' was taken"
  grep -q "not systemd, sysv or both" "$work/refused.log" || fail "no reason given: $(cat "$work/refused.log")"
done
echo "cmake --install for each init system ok"
