#!/bin/bash
# Checks the Debian package that the build ships (dpkg-buildpackage, the
# build's debian-packages step): it holds the service binary, stripped, the
# systemd unit, the init script as a conffile, the manual page, the copyright
# and a changelog of this version, for the right architecture. The binary
# holds the C++ runtime: it needs the C library alone, and so does the
# package; Static-Built-Using names the sources of what is linked in, as
# found from the compiler of the package's build (its link command in
# BUILD-LOG): the C++ runtime's library and the headers of RapidJSON and
# xxHash. SHARED-RUNTIME-BINARY, the service built with
# TOLVIK_STATIC_CXX_RUNTIME=OFF, needs the C++ runtime's libraries as well.
# Its -dbgsym package holds the binary's debugging symbols under its build
# ID. systemd accepts the unit, with the boot assessment's drop-in turned on
# too (off as shipped), and rates it safe; its system calls are the native
# ones, and the 32-bit ARM ones in the 32-bit ARM packages.
#   package_test.sh --deb DEB --dbgsym DBGSYM-DEB --architecture ARCH --version VERSION
#                   --build-log BUILD-LOG --shared-runtime-binary SHARED-RUNTIME-BINARY
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--deb DEB" "--dbgsym DBGSYM-DEB" "--architecture ARCH" "--version VERSION" \
  "--build-log BUILD-LOG" "--shared-runtime-binary SHARED-RUNTIME-BINARY" -- "$@"
bin_path=/usr/bin/tolvik unit_path=/lib/systemd/system/tolvik.service init_path=/etc/init.d/tolvik
man_path=/usr/share/man/man8/tolvik.8.gz doc=/usr/share/doc/tolvik
drop_in_path=/usr/share/tolvik/boot-assessment.conf
# The highest exposure that systemd-analyze security may give the unit.
max_exposure=1.0

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for file in "$deb" "$dbgsym"; do
  [[ -f $file ]] || fail "no package $file: build it first (the debian-packages target)"
done
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tolvik ]] || fail "package name"
[[ $(field Version) == "$version" ]] || fail "version $(field Version), not $version"
[[ $(field Architecture) == "$architecture" ]] || fail "architecture is not $architecture"
# Depends as dpkg-shlibdeps found it: the C library, with the version whose
# symbols the binary uses, and not the C++ runtime, which is linked in.
[[ ", $(field Depends), " == *", libc6 (>= "[0-9]*")"* ]] || fail "Depends has no versioned libc6: $(field Depends)"
for library in libstdc++6 libgcc-s1; do
  [[ ", $(field Depends), " != *", $library"[\ ,]* ]] || fail "Depends names $library: $(field Depends)"
done
[[ $(field Pre-Depends) == *"init-system-helpers (>= "* ]] || fail "Pre-Depends: $(field Pre-Depends)"
contents=$(dpkg-deb -c "$deb")
for file in ".$bin_path" ".$unit_path" ".$init_path" ".$man_path" ".$doc/copyright" ".$doc/changelog.gz" \
  ".$drop_in_path"; do
  grep -qE " $file\$" <<<"$contents" || fail "$file is not in the package"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx "$init_path" ||
  fail "$init_path is not a conffile"

mkdir "$work/root" "$work/dbgsym"
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$dbgsym" "$work/dbgsym"
[[ -x $work/root$init_path ]] || fail "the init script is not executable"
[[ $(zcat "$work/root$doc/changelog.gz" | head -n 1) == "tolvik ($version) "* ]] ||
  fail "the changelog does not begin with version $version"
head -n 1 "$work/root$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
  fail "the copyright file is not in the machine-readable format"

# The libraries a binary needs (its NEEDED entries), one a line, sorted.
needed() { readelf -d "$1" | sed -n 's/^.*(NEEDED) *Shared library: \[\(.*\)\]$/\1/p' | sort; }
libraries=$(needed "$work/root$bin_path")
grep -qx 'libc\.so\.6' <<<"$libraries" || fail "the packaged binary does not need libc.so.6: $libraries"
! grep -qxE 'libstdc\+\+\.so\.6|libgcc_s\.so\.1' <<<"$libraries" ||
  fail "the packaged binary needs the C++ runtime: $libraries"
shared=$(needed "$shared_runtime_binary")
for library in libstdc++.so.6 libgcc_s.so.1 libc.so.6; do
  grep -qxF "$library" <<<"$shared" || fail "$shared_runtime_binary does not need $library: $shared"
done

# What the binary embeds, from the compiler that linked it.
link=$(grep -E -- ' CMakeFiles/tolvik\.dir/main\.cpp\.o -o tolvik( |$)' "$build_log") ||
  fail "no link command for the service in $build_log"
[[ $link == *" -static-libstdc++ "* && $link == *" -static-libgcc "* ]] ||
  fail "the packaged binary is not linked with the C++ runtime: $link"
compiler=${link%% *}
source_of() {  # FILE: "SOURCE (= VERSION)" of the package that holds FILE
  local package
  package=$(dpkg -S "$(realpath "$1")" | sed -n '1{s/, .*//;s/: .*//;p}') || fail "no package holds $1"
  dpkg-query -W -f='${source:Package} (= ${source:Version})' "$package"
}
header() {  # NAME: the file that the compiler takes for #include <NAME>
  echo "#include <$1>" | "$compiler" -x c++ -M - | tr ' \\' '\n\n' | grep -m1 "/$1\$"
}
expected="$(source_of "$("$compiler" -print-file-name=libstdc++.a)"), $(source_of "$(header rapidjson/rapidjson.h)"), $(source_of "$(header xxhash.h)")"
[[ $(field Static-Built-Using) == "$expected" ]] ||
  fail "Static-Built-Using is '$(field Static-Built-Using)', not '$expected' (the sources of what $compiler links in)"
echo "Static-Built-Using: $expected"

# Stripped, and its symbols in the -dbgsym package under its build ID.
sections=$(readelf -S -W "$work/root$bin_path")
! grep -qE ' \.(symtab|debug_info) ' <<<"$sections" || fail "the packaged binary is not stripped"
build_id=$(readelf -n "$work/root$bin_path" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
[[ -n $build_id ]] || fail "the packaged binary has no build ID"
debug=$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[[ -f $debug ]] || fail "tolvik-dbgsym has no $debug: $(dpkg-deb -c "$dbgsym")"
[[ $(readelf -n "$debug" 2>/dev/null | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p') == "$build_id" ]] ||
  fail "the debugging symbols are of another build"
readelf -S -W "$debug" 2>/dev/null | grep -qE ' \.(zdebug|debug)_info ' || fail "$debug has no debugging information"

# systemd's own units alongside, so that the unit's dependencies resolve; its
# Documentation= page is looked up in the package.
mkdir -p "$work/root/usr/lib/systemd/system"
cp -a /usr/lib/systemd/system/. "$work/root/usr/lib/systemd/system/"
report=$(MANPATH="$work/root${man_path%/man8/*}" systemd-analyze verify --root="$work/root" tolvik.service 2>&1) ||
  fail "verify: $report"
[[ -z $report ]] || fail "systemd-analyze verify has remarks: $report"
# Off as shipped: nothing of the package orders or requires the unit for
# boot-complete.target. Turned on as tolvik(8) says, the drop-in is read, and
# enabling the unit makes the target require it.
[[ -z $(grep -rl boot-complete "$work/root/lib" "$work/root/etc" 2>/dev/null) ]] ||
  fail "the boot assessment is on as shipped: $(grep -rl boot-complete "$work/root/lib" "$work/root/etc")"
install -D -m 644 "$work/root$drop_in_path" "$work/root/etc/systemd/system/tolvik.service.d/boot-assessment.conf"
report=$(MANPATH="$work/root${man_path%/man8/*}" systemd-analyze verify --root="$work/root" tolvik.service 2>&1) ||
  fail "verify with the boot assessment: $report"
[[ -z $report ]] || fail "systemd-analyze verify has remarks with the boot assessment: $report"
SYSTEMCTL_SKIP_SYSV=1 systemctl --root="$work/root" enable tolvik.service >/dev/null 2>&1 || fail "systemctl enable with the boot assessment"
[[ $(readlink "$work/root/etc/systemd/system/boot-complete.target.requires/tolvik.service") == "$unit_path" ]] ||
  fail "with the boot assessment, enabling the unit does not make boot-complete.target require it"
rm "$work/root/etc/systemd/system/tolvik.service.d/boot-assessment.conf"
SYSTEMCTL_SKIP_SYSV=1 systemctl --root="$work/root" reenable tolvik.service >/dev/null 2>&1 || fail "systemctl reenable"
[[ ! -e $work/root/etc/systemd/system/boot-complete.target.requires/tolvik.service &&
  -L $work/root/etc/systemd/system/multi-user.target.wants/tolvik.service ]] ||
  fail "the boot assessment stays on once its drop-in is removed and the unit enabled again"

# The 32-bit ARM packages' unit admits 32-bit ARM system calls beside the
# native ones, for a 64-bit userland's systemd; every other, the native alone.
case $architecture in
  armel | armhf) abis="native arm" ;;
  *) abis=native ;;
esac
line=$(grep '^SystemCallArchitectures=' "$work/root$unit_path" || true)
[[ $line == "SystemCallArchitectures=$abis" ]] || fail "the $architecture unit has ${line:-no SystemCallArchitectures=}, not $abis"

report=$(systemd-analyze security --offline=true "$work/root$unit_path" 2>&1) || true
exposure=$(sed -n 's/^.*Overall exposure level for tolvik.service: \([0-9.]*\) .*$/\1/p' <<<"$report")
[[ -n $exposure ]] || fail "no exposure level in: $report"
awk -v e="$exposure" -v max="$max_exposure" 'BEGIN { exit !(e <= max) }' ||
  fail "systemd-analyze security rates the unit $exposure, above $max_exposure:
$(grep '✗' <<<"$report")"
echo "systemd-analyze security: $exposure"
echo "package ok: $(basename "$deb"), $(basename "$dbgsym")"
