#!/bin/bash
# The package is reproducible: the source, copied into another folder as a
# fresh clone holds it, configured with the same settings, built and packaged
# there later, under another umask and another time zone, gives the same .deb
# bit for bit. On a difference it shows where (diffoscope where installed,
# otherwise the bytes and the two packages' listings).
#   reproducible_test.sh SOURCE BUILD DEB
set -euo pipefail
source=$(realpath "$1") build=$(realpath "$2") deb=$(realpath "$3")

fail() { echo "FAIL: $*" >&2; exit 1; }
[[ -f $deb ]] || fail "no package $deb: make it first (cpack, or the workflow's package step)"
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# No build folders and no repository; every file dated now.
mkdir "$work/source"
tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$work/source" -xmf -

# The settings that shape the package, taken from the first build's cache.
settings=(-DBUILD_TESTING=OFF)
while IFS= read -r line; do
  value=${line#*=}
  settings+=("-D${line%%:*}=${value//"$source"/"$work/source"}")
done < <(grep -E '^(CMAKE_(BUILD_TYPE|INTERPROCEDURAL_OPTIMIZATION|INSTALL_PREFIX|TOOLCHAIN_FILE|C_COMPILER|CXX_COMPILER)|TOLVIK_[A-Z_]+):[A-Z]+=' \
  "$build/CMakeCache.txt")

# At least a second after the first package, so that every time differs.
while (($(date +%s) <= $(stat -c %Y "$deb"))); do sleep 0.2; done
second=$work/package/$(basename "$deb")
(
  umask 0027
  export TZ=Pacific/Kiritimati
  cmake -S "$work/source" -B "$work/build" "${settings[@]}" &&
    cmake --build "$work/build" -j 2 &&
    cpack --config "$work/build/CPackConfig.cmake" -B "$work/package"
) >"$work/log" 2>&1 || { cat "$work/log"; fail "the second build"; }
[[ -f $second ]] || { cat "$work/log"; fail "the second build made no $(basename "$second")"; }

if ! cmp -s "$deb" "$second"; then
  echo "FAIL: two builds of this source give different packages:" >&2
  if command -v diffoscope >/dev/null; then
    diffoscope --text - "$deb" "$second" 2>&1 | head -n 200 >&2 || true
  else
    cmp -l "$deb" "$second" | head -n 20 >&2 || true
    diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$second") >&2 || true
    diff <(ar tv "$deb") <(ar tv "$second") >&2 || true
  fi
  exit 1
fi
echo "reproducible: $(basename "$deb") ($(sha256sum <"$deb" | cut -c1-16)) built twice"
