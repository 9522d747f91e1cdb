#!/bin/bash
# The packages are reproducible: the source package that the build made,
# unpacked into another folder with every file dated now, built again by
# dpkg-buildpackage later, under another umask and in another time zone, gives
# the same .deb files bit for bit. On a difference it shows where (diffoscope
# where installed, otherwise the bytes and the two packages' listings).
# With --in-root, the second build runs where the first did: in the minimal
# Debian 12 root made from the one in CACHE (scripts/debian-packages --in-root).
#   reproducible_test.sh --source SOURCE --packages PACKAGE-DIR --architecture HOST-ARCH
#                        [--in-root CACHE]
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
in_root=
options "--source SOURCE" "--packages PACKAGE-DIR" "--architecture HOST-ARCH" "[--in-root CACHE]" -- "$@"
source=$(realpath "$source") packages=$(realpath "$packages") host=$architecture

fail() { echo "FAIL: $*" >&2; exit 1; }
dsc=$(echo "$packages"/tolvik_*.dsc)
[[ -f $dsc ]] || fail "no source package in $packages: build the packages first"
debs=("$packages"/*_"$host".deb)
[[ -f ${debs[0]} ]] || fail "no $host packages in $packages"
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/elsewhere"
dpkg-source --no-check -x "$dsc" "$work/elsewhere/source" >"$work/log" 2>&1 || { cat "$work/log"; fail "dpkg-source -x"; }
find "$work/elsewhere/source" -exec touch {} +
# At least a second after the first packages, so that every time differs.
while (($(date +%s) <= $(stat -c %Y "${debs[0]}"))); do sleep 0.2; done
(
  umask 0027
  export TZ=Pacific/Kiritimati
  "$source/scripts/debian-packages" ${in_root:+--in-root "$in_root"} "$work/elsewhere/out" "$host" \
    "$work/elsewhere/source"
) >>"$work/log" 2>&1 || { cat "$work/log" "$work/elsewhere/out/build.log" 2>/dev/null | tail -n 60; fail "the second build"; }

status=0
for deb in "${debs[@]}"; do
  second=$work/elsewhere/out/$(basename "$deb")
  [[ -f $second ]] || fail "the second build made no $(basename "$deb")"
  cmp -s "$deb" "$second" && continue
  status=1
  echo "FAIL: two builds of this source give different $(basename "$deb"):" >&2
  if command -v diffoscope >/dev/null; then
    diffoscope --text - "$deb" "$second" 2>&1 | head -n 200 >&2 || true
  else
    cmp -l "$deb" "$second" | head -n 20 >&2 || true
    diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$second") >&2 || true
  fi
done
((status == 0)) || exit 1
for deb in "${debs[@]}"; do
  echo "reproducible: $(basename "$deb") ($(sha256sum <"$deb" | cut -c1-16)) built twice"
done
