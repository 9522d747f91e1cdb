#!/bin/bash
# Checks the Debian package that the build ships (made by cpack, the
# workflow's package step, before the tests): it holds the service binary as
# built, the systemd unit, the init script, the manual page, the copyright and
# a changelog of this version, for the right architecture; systemd accepts the
# unit, and rates it safe.
#   package_test.sh DEB BINARY ARCHITECTURE VERSION
#                   INSTALLED-BINARY INSTALLED-UNIT INSTALLED-INIT-SCRIPT INSTALLED-MAN-PAGE INSTALLED-DOC-FOLDER
set -euo pipefail
deb=$1 binary=$2 architecture=$3 version=$4
bin_path=$5 unit_path=$6 init_path=$7 man_path=$8 doc=$9
# The highest exposure that systemd-analyze security may give the unit.
max_exposure=1.0

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ -f $deb ]] || fail "no package $deb: make it first (cpack, or the workflow's package step)"
[[ $deb -nt $binary ]] || fail "the package $deb is older than $binary: make it again"

[[ $(dpkg-deb -f "$deb" Package) == tolvik ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Architecture) == "$architecture" ]] || fail "architecture is not $architecture"
contents=$(dpkg-deb -c "$deb")
for file in ".$bin_path" ".$unit_path" ".$init_path" ".$man_path" ".$doc/copyright" ".$doc/changelog.gz"; do
  grep -qE " $file\$" <<<"$contents" || fail "$file is not in the package"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx "$init_path" ||
  fail "$init_path is not a conffile"

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
cmp "$work/root$bin_path" "$binary" || fail "the packaged binary is not $binary"
[[ -x $work/root$init_path ]] || fail "the init script is not executable"
[[ $(zcat "$work/root$doc/changelog.gz" | head -n 1) == "tolvik ($version) "* ]] ||
  fail "the changelog does not begin with version $version"
head -n 1 "$work/root$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
  fail "the copyright file is not in the machine-readable format"

# systemd's own units alongside, so that the unit's dependencies resolve; its
# Documentation= page is looked up in the package.
mkdir -p "$work/root/usr/lib/systemd/system"
cp -a /usr/lib/systemd/system/. "$work/root/usr/lib/systemd/system/"
report=$(MANPATH="$work/root${man_path%/man8/*}" systemd-analyze verify --root="$work/root" tolvik.service 2>&1) ||
  fail "verify: $report"
[[ -z $report ]] || fail "systemd-analyze verify has remarks: $report"

report=$(systemd-analyze security --offline=true "$work/root$unit_path" 2>&1) || true
exposure=$(sed -n 's/^.*Overall exposure level for tolvik.service: \([0-9.]*\) .*$/\1/p' <<<"$report")
[[ -n $exposure ]] || fail "no exposure level in: $report"
awk -v e="$exposure" -v max="$max_exposure" 'BEGIN { exit !(e <= max) }' ||
  fail "systemd-analyze security rates the unit $exposure, above $max_exposure:
$(grep '✗' <<<"$report")"
echo "systemd-analyze security: $exposure"
echo "package ok: $(basename "$deb")"
