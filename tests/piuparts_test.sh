#!/bin/bash
# piuparts, Debian's own installation tester, on the package DEB in a copy of
# the minimal Debian 12 root that the lifecycle test runs in (debootstrap,
# made once and kept in CACHE): install and purge, install, remove and
# install again (--install-remove-install), and an upgrade from OLD-DEB
# (repacked for this machine: its maintainer scripts, conffiles and file list
# unchanged, the binary DEB's), which apt-get installs from a repository of
# its own before DEB. piuparts starts no service (its policy-rc.d forbids
# it); the lifecycle test does. Its mounts and processes are in namespaces
# of the test's own, and end with it. The root's apt-get reaches MIRROR.
# First, piuparts must say bad of a package that leaves a file after purge.
#   piuparts_test.sh --deb DEB --old-deb OLD-DEB --cache CACHE [--mirror URL]
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
mirror=http://deb.debian.org/debian
options "--deb DEB" "--old-deb OLD-DEB" "--cache CACHE" "[--mirror URL]" -- "$@"
. "$(dirname "$0")/debianRoot.bash"
deb=$(realpath "$deb") old=$(realpath "$old_deb")

if [[ $(id -u) -ne 0 ]]; then
  echo "needs root, for debootstrap and piuparts' chroot: skipped"
  exit 77
fi
root=$(debian_root "$cache" "$mirror")

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-piuparts.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/repository" "$work/tmp"
host_old_package "$old" "$deb" "$work/repository/tolvik_$(dpkg-deb -f "$old" Version)_$(dpkg-deb -f "$deb" Architecture).deb"
(cd "$work/repository" && dpkg-scanpackages . >Packages 2>/dev/null)

# piuparts LOG OPTION...: piuparts on the Debian 12 root, its log in LOG.
piuparts_in_root() {
  local log=$1
  shift
  unshare --mount --propagation private --pid --fork --kill-child \
    piuparts --distribution bookworm --mirror "$mirror" --existing-chroot "$root" --tmpdir "$work/tmp" \
    --log-file "$log" "$@" >/dev/null 2>&1
}

# It says bad of a package that leaves a file behind after purge (its
# install and purge test alone).
dpkg-deb -R "$deb" "$work/bad"
printf 'touch /etc/tolvik-left-behind\n' >>"$work/bad/DEBIAN/postinst"
dpkg-deb --root-owner-group -b "$work/bad" "$work/bad.deb" >/dev/null
if piuparts_in_root "$work/bad.log" --no-upgrade-test "$work/bad.deb" ||
  ! grep -q "Package purging left files on system" "$work/bad.log" ||
  ! grep -q "/etc/tolvik-left-behind" "$work/bad.log"; then
  echo "FAIL: piuparts passed a package that leaves /etc/tolvik-left-behind after purge" >&2
  exit 1
fi

if ! piuparts_in_root "$work/piuparts.log" --install-remove-install --bindmount "$work/repository" \
  --extra-repo "deb [trusted=yes] file://$work/repository ./" "$deb"; then
  grep -E "INFO|ERROR|FAIL" "$work/piuparts.log" | grep -v "converted to /usr" | tail -n 40 >&2
  echo "FAIL: piuparts" >&2
  exit 1
fi
# Each of the three ran, and passed.
for passed in "PASS: Installation and purging test." "PASS: Installation, upgrade and purging tests." \
  "PASS: All tests."; do
  grep -qF "$passed" "$work/piuparts.log" || { echo "FAIL: piuparts did not say $passed" >&2; exit 1; }
done
grep -qF "Reinstalling after remove" "$work/piuparts.log" || { echo "FAIL: piuparts did not install again after remove" >&2; exit 1; }
grep -q "Setting up tolvik ($(dpkg-deb -f "$old" Version))" "$work/piuparts.log" ||
  { echo "FAIL: piuparts did not upgrade from $(dpkg-deb -f "$old" Version)" >&2; exit 1; }
echo "piuparts ok"
