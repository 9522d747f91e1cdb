#!/bin/bash
# The Debian package holds the service binary as built, the systemd unit and
# the init script, for the right architecture; systemd accepts the unit.
#   package_test.sh CPACK-CONFIG BINARY ARCHITECTURE INSTALLED-BINARY INSTALLED-UNIT INSTALLED-INIT-SCRIPT
set -euo pipefail
config=$1 binary=$2 architecture=$3 bin_path=$4 unit_path=$5 init_path=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}

[[ $(dpkg-deb -f "$deb" Package) == tolvik ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Architecture) == "$architecture" ]] || fail "architecture is not $architecture"
contents=$(dpkg-deb -c "$deb")
for file in ".$bin_path" ".$unit_path" ".$init_path"; do
  grep -qE " $file\$" <<<"$contents" || fail "$file is not in the package"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx "$init_path" ||
  fail "$init_path is not a conffile"

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
cmp "$work/root$bin_path" "$binary" || fail "the packaged binary is not $binary"
[[ -x $work/root$init_path ]] || fail "the init script is not executable"

if command -v systemd-analyze >/dev/null; then
  # systemd's own units alongside, so that the unit's dependencies resolve.
  mkdir -p "$work/root/usr/lib/systemd/system"
  cp -a /usr/lib/systemd/system/. "$work/root/usr/lib/systemd/system/"
  report=$(systemd-analyze verify --root="$work/root" tolvik.service 2>&1) || fail "verify: $report"
  [[ -z $report ]] || fail "systemd-analyze verify has remarks: $report"
else
  echo "systemd-analyze is not on this machine: the unit was not verified"
fi
echo "package ok: $(basename "$deb")"
