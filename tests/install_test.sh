#!/bin/bash
# cmake --install with TOLVIK_INSTALL_RCS_NAME, for a BusyBox rcS that runs
# /etc/init.d/S??*: the init script goes to /etc/init.d/S50tolvik alone. (The
# Debian package, built by debian/rules with the option off, holds
# /etc/init.d/tolvik as its conffile: tests/package_test.sh.) In a build of
# its own, configured with the option.
#   initScriptInstall_test.sh --source SOURCE --c-compiler CC --cxx-compiler CXX
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--source SOURCE" "--c-compiler CC" "--cxx-compiler CXX" -- "$@"
cc=$c_compiler cxx=$cxx_compiler

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-rcs.XXXXXX")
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
  -DBUILD_TESTING=OFF -DTOLVIK_INSTALL_RCS_NAME=ON -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
run build.log cmake --build "$build" -j 2
DESTDIR=$work/root run install.log cmake --install "$build"
[[ $(ls "$work/root/etc/init.d") == S50tolvik ]] ||
  fail "cmake --install put in /etc/init.d: $(ls "$work/root/etc/init.d")"
[[ -x $work/root/etc/init.d/S50tolvik ]] || fail "S50tolvik is not executable"
cmp "$work/root/etc/init.d/S50tolvik" "$build/tolvik.init" || fail "S50tolvik is not the init script"

echo "init script as S50tolvik ok: $(cd "$work/root" && find . ! -type d | wc -l) files installed"
