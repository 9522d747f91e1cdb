#!/bin/bash
# The package's whole life on a device without systemd, in a minimal Debian
# 12 root (debootstrap, made once and kept in CACHE) where /sbin/runlevel
# answers "N 2" (and /sbin/init exists, for invoke-rc.d) and
# /userpersist/counter.json holds 41, with dpkg and the init script as they
# run there:
# - the first install starts one supervisor and one service, counted once; a
#   second dpkg -i and dpkg-reconfigure each start it again, counted once;
# - remove stops all of it, leaves no lock or pid file, and keeps the count;
#   the init script stays without its execute bit, and through sh it starts
#   nothing and says it is not installed; purge keeps the count and leaves
#   nothing else of the package; a reinstall counts on;
# - an upgrade from OLD-DEB (repacked for this machine: its maintainer
#   scripts, conffiles and file list unchanged, the binary DEB's) and a
#   rollback to it each leave one service, counted once;
# - a locally edited init script survives an upgrade.
# The root runs in bubblewrap on an overlay of the cached root, in mount and
# process namespaces of the test's own: nothing is written outside it, and
# every process ends with it.
#   lifecycle_test.sh --deb DEB --old-deb OLD-DEB --cache CACHE [--mirror URL]
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
mirror=http://deb.debian.org/debian
options "--deb DEB" "--old-deb OLD-DEB" "--cache CACHE" "[--mirror URL]" -- "$@"
. "$(dirname "$0")/debianRoot.bash"
deb=$(realpath "$deb") old=$(realpath "$old_deb")

if [[ $(id -u) -ne 0 ]]; then
  echo "needs root, for debootstrap and the overlay mounts: skipped"
  exit 77
fi
root=$(debian_root "$cache" "$mirror")

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-lifecycle.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/packages" "$work/layers"
host_old_package "$old" "$deb" "$work/packages/old.deb"
cp "$deb" "$work/packages/new.deb"
later_package "$deb" "$(dpkg-deb -f "$deb" Version).1" "$work/packages/later.deb"

unshare --mount --propagation private bash -euo pipefail -s "$root" "$work" <<'OUTER'
root=$1 work=$2
mount -t tmpfs tolvik-lifecycle "$work/layers"
mkdir "$work/layers/upper" "$work/layers/work" "$work/layers/root"
mount -t overlay tolvik-lifecycle \
  -o "lowerdir=$root,upperdir=$work/layers/upper,workdir=$work/layers/work" "$work/layers/root"
exec bwrap --bind "$work/layers/root" / --dev /dev --proc /proc --tmpfs /run --tmpfs /tmp \
  --ro-bind "$work/packages" /packages \
  --unshare-pid --unshare-ipc --unshare-net --unshare-uts --die-with-parent \
  --clearenv --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin --setenv DEBIAN_FRONTEND noninteractive \
  -- /bin/bash -uo pipefail -c '
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
step() { echo "== $*"; }

# A device without systemd: no /run/systemd/system; an init (which
# invoke-rc.d asks for, and nothing here runs) in runlevel 2.
printf "#!/bin/sh\necho \"N 2\"\n" >/sbin/runlevel
printf "#!/bin/sh\necho \"init: not run in this test\" >&2\nexit 1\n" >/sbin/init
chmod 755 /sbin/runlevel /sbin/init
[[ ! -e /run/systemd/system && ! -e /lib/systemd/systemd ]] || { echo "FAIL: systemd in the root" >&2; exit 1; }
mkdir -p /userpersist
printf "{\"counterStarts\":41}" >/userpersist/counter.json

count() { cat /userpersist/counter.json 2>/dev/null; }
# The supervisors (their argument of their own) and the services (their
# program, deleted or not) that run.
supervisors() {
  local file
  for file in /proc/[0-9]*/cmdline; do
    tr "\000" "\n" <"$file" 2>/dev/null | grep -qx tolvik-supervisor && echo "${file%/cmdline}"
  done | wc -l
}
services() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) == /usr/bin/tolvik* ]] && echo "$exe"
  done | wc -l
}
state() { echo "count $(count), $(supervisors) supervisor(s), $(services) service(s)"; }
# One supervisor and one service, counted N: seen within 10 seconds, and
# still so 3 seconds later (past the restart delay of 2).
one_service() {
  local n=$1 what=$2 seconds=0
  while [[ $(count) != "{\"counterStarts\":$n}" || $(supervisors) -ne 1 || $(services) -ne 1 ]]; do
    if [[ $seconds -ge 10 ]]; then
      fail "$what: not one service counted $n: $(state)"
      return
    fi
    sleep 1
    seconds=$((seconds + 1))
  done
  sleep 3
  [[ $(count) == "{\"counterStarts\":$n}" && $(supervisors) -eq 1 && $(services) -eq 1 ]] ||
    fail "$what: one service counted $n at first, then $(state)"
}
stopped() {  # N WHAT: nothing runs, and the count is N
  [[ $(supervisors) -eq 0 && $(services) -eq 0 ]] || fail "$1: still running: $(state)"
  [[ $(count) == "{\"counterStarts\":$1}" ]] || fail "$2: the count is not kept: $(state)"
}
pkg() {  # dpkg ARGUMENT...
  if ! dpkg "$@" </dev/null >/tmp/dpkg.log 2>&1; then
    fail "dpkg $*: $(cat /tmp/dpkg.log)"
  fi
}
# Every path outside the device folders and the records of dpkg and debconf.
paths() {
  { find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /userpersist -o -path /var/lib/dpkg \
      -o -path /var/log -o -path /var/cache/debconf -o -path /packages \) -prune -o -print
    find /run -mindepth 1; } | sort
}
paths >/tmp/before

step "install"
pkg -i /packages/new.deb
one_service 42 "the first install"
step "a second dpkg -i"
pkg -i /packages/new.deb
one_service 43 "a second install"
step "dpkg-reconfigure"
dpkg-reconfigure tolvik </dev/null >/tmp/dpkg.log 2>&1 || fail "dpkg-reconfigure: $(cat /tmp/dpkg.log)"
one_service 44 "dpkg-reconfigure"

step "remove"
pkg -r tolvik
stopped 44 "remove"
[[ ! -e /run/tolvik.lock && ! -e /run/tolvik.pid ]] || fail "remove left $(ls /run)"
[[ -f /etc/init.d/tolvik && ! -x /etc/init.d/tolvik ]] || fail "remove left the init script executable, or took it"
/etc/init.d/tolvik start >/tmp/out 2>&1
[[ $? -eq 126 ]] || fail "/etc/init.d/tolvik start after remove: not 126: $(cat /tmp/out)"
sh /etc/init.d/tolvik start >/tmp/out 2>&1 || fail "sh /etc/init.d/tolvik start after remove failed: $(cat /tmp/out)"
[[ ! -s /tmp/out ]] || fail "sh /etc/init.d/tolvik start after remove said: $(cat /tmp/out)"
sh /etc/init.d/tolvik status >/tmp/out 2>&1
[[ $? -eq 3 && $(cat /tmp/out) == "tolvik is not installed" ]] ||
  fail "sh /etc/init.d/tolvik status after remove: $(cat /tmp/out)"
stopped 44 "start after remove"

step "purge"
pkg -P tolvik
stopped 44 "purge"
paths >/tmp/after
diff /tmp/before /tmp/after >/tmp/diff || fail "purge left or took these: $(cat /tmp/diff)"
[[ -z $(find / -xdev -path /userpersist -prune -o -name "*tolvik*" -print; find /run -name "*tolvik*") ]] ||
  fail "purge left files of the package"
step "reinstall after purge"
pkg -i /packages/new.deb
one_service 45 "a reinstall after purge"
pkg -P tolvik

step "upgrade from $(dpkg-deb -f /packages/old.deb Version)"
pkg -i /packages/old.deb
one_service 46 "the install of the old package"
pkg -i /packages/new.deb
one_service 47 "the upgrade from the old package"
step "rollback to $(dpkg-deb -f /packages/old.deb Version)"
pkg -i /packages/old.deb
one_service 48 "the rollback to the old package"
[[ $(dpkg-query -W -f="\${Version} \${Status}" tolvik) == "$(dpkg-deb -f /packages/old.deb Version) install ok installed" ]] ||
  fail "the rollback left $(dpkg-query -W -f="\${Version} \${Status}" tolvik)"
pkg -i /packages/new.deb
one_service 49 "the upgrade after the rollback"

step "upgrade with a locally edited init script"
sed -i "s/^RESTART_DELAY=2\$/RESTART_DELAY=1  # edited on this device/" /etc/init.d/tolvik
pkg -i /packages/later.deb
one_service 50 "the upgrade with an edited init script"
grep -qx "RESTART_DELAY=1  # edited on this device" /etc/init.d/tolvik || fail "the upgrade lost the local edit"
[[ -z $(find /etc -name "tolvik.dpkg-*") ]] || fail "the upgrade left $(find /etc -name "tolvik.dpkg-*")"
pkg -P tolvik
stopped 50 "the last purge"

[[ $failed -eq 0 ]] || exit 1
echo "lifecycle ok"
'
OUTER
