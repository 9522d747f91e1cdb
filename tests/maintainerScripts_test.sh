#!/bin/bash
# dpkg installs, upgrades, removes and purges the package in the sandbox, on
# throwaway copies of this machine's /usr, /etc and /var, with Debian's own
# helpers (deb-systemd-helper, deb-systemd-invoke, update-rc.d, invoke-rc.d)
# and a stand-in for systemctl that keeps a log. On systemd and on SysV: the
# first install enables and starts the service, an upgrade (from OLD-DEB, the
# last package that cpack made, and a reinstall) keeps the unit and an
# administrator's disable, a rollback to OLD-DEB stops this version's service
# first and keeps the old unit, policy-rc.d can forbid every start (and every
# stop of a rollback), removal stops it and purge leaves no link behind, and,
# with dash and with BusyBox sh as /bin/sh, takes what a killed action of the
# init script left and junk at its paths, but no folder in use.
#   maintainerScripts_test.sh --sandbox SANDBOX --deb DEB --old-deb OLD-DEB
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--sandbox SANDBOX" "--deb DEB" "--old-deb OLD-DEB" -- "$@"
sandbox=$(realpath "$sandbox") deb=$(realpath "$deb") old=$(realpath "$old_deb")
dpkg --compare-versions "$(dpkg-deb -f "$deb" Version)" gt "$(dpkg-deb -f "$old" Version)" ||
  { echo "FAIL: $(basename "$deb") is no upgrade of $(basename "$old")" >&2; exit 1; }

if [[ $(id -u) -ne 0 ]]; then
  echo "needs root, for dpkg and the overlay mounts: skipped"
  exit 77
fi
if ! grep -qw overlay /proc/filesystems; then
  echo "this kernel has no overlay file system: skipped"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-dpkg.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/layers" "$work/device/appconfig" "$work/device/userpersist"

# The overlays live in a mount namespace of their own, and end with it.
unshare --mount --propagation private bash -euo pipefail -s "$sandbox" "$deb" "$old" "$work" <<'OUTER'
sandbox=$1 deb=$2 old=$3 work=$4
mount -t tmpfs tolvik-dpkg "$work/layers"
binds=()
for dir in usr etc var; do
  mkdir "$work/layers/$dir-upper" "$work/layers/$dir-work" "$work/layers/$dir"
  mount -t overlay tolvik-dpkg \
    -o "lowerdir=/$dir,upperdir=$work/layers/$dir-upper,workdir=$work/layers/$dir-work" "$work/layers/$dir"
  binds+=(--bind "$work/layers/$dir" "/$dir")
done

"$sandbox" "${binds[@]}" --tmpfs /run --ro-bind "$deb" /tolvik.deb --ro-bind "$old" /tolvik-old.deb \
  --device "$work/device" \
  -- /bin/bash -euo pipefail -c '
fail() { echo "FAIL: $*" >&2; exit 1; }
wants=/etc/systemd/system/multi-user.target.wants/tolvik.service
log=/run/systemctl.log

# systemctl without a running systemd: what works on the files alone
# (preset, enable, disable, is-enabled) is done by the real one, the rest is
# only logged; the unit is never active.
mv /usr/bin/systemctl /usr/bin/systemctl.real
cat >/usr/bin/systemctl <<"EOF"
#!/bin/sh
echo "$*" >>/run/systemctl.log
case " $* " in
  *" --root="*) exec systemctl.real "$@" ;;
  *" is-enabled "*) exec systemctl.real --root=/ is-enabled tolvik.service ;;
  *" is-active "*) exit 3 ;;
esac
EOF
chmod +x /usr/bin/systemctl
admin() { systemctl.real --root=/ --quiet "$@" tolvik.service; }

dpkg_do() {
  : >"$log"
  dpkg --force-architecture --force-depends --no-triggers "$@" >/run/dpkg.log 2>&1 ||
    { cat /run/dpkg.log; fail "dpkg $*"; }
}
install() { dpkg_do -i /tolvik.deb; }
install_old() { dpkg_do -i /tolvik-old.deb; }
version=$(dpkg-deb -f /tolvik.deb Version)
unit=/lib/systemd/system/tolvik.service
upgraded() {  # from the old package: the new version, with its unit
  [[ $(dpkg-query -W -f="\${Version}" tolvik) == "$version" ]] || fail "the upgrade did not install $version"
  [[ -f $unit ]] || fail "the upgrade lost $unit"
}
called() { grep -qx -- "$1" "$log"; }
old_unit=/usr/lib/systemd/system/tolvik.service
rolled_back() {  # to the old package: the old version, with its unit and init script
  [[ $(dpkg-query -W -f="\${Version} \${Status}" tolvik) == "$(dpkg-deb -f /tolvik-old.deb Version) install ok installed" ]] ||
    fail "the rollback left $(dpkg-query -W -f="\${Version} \${Status}" tolvik)"
  [[ -f $old_unit && -x /etc/init.d/tolvik ]] || fail "the rollback lost $old_unit or the init script"
}
forbid_starts() { printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; }
allow_starts() { rm -f /usr/sbin/policy-rc.d; }

# systemd. This machine may have a policy-rc.d of its own.
mkdir -p /run/systemd/system
allow_starts

# An upgrade from the last package that cpack made, enabled, then disabled.
install_old
[[ -L $wants ]] || fail "the old package did not enable the unit"
install
upgraded
[[ -L $wants ]] || fail "the upgrade from the old package disabled the unit"
called "--quiet --system restart tolvik.service" || fail "the upgrade from the old package did not restart the unit: $(cat "$log")"
# A rollback to it: this version stops its unit first; the old one starts it.
install_old
called "stop tolvik.service" || fail "the rollback did not stop the unit first: $(cat "$log")"
called "--quiet --system restart tolvik.service" || fail "the rollback did not start the unit again: $(cat "$log")"
rolled_back
dpkg_do -P tolvik
install_old
admin disable
install
upgraded
[[ ! -L $wants ]] || fail "the upgrade from the old package enabled the unit that was disabled"
! grep -q "restart tolvik.service" "$log" || fail "the upgrade from the old package started the disabled unit: $(cat "$log")"
dpkg_do -P tolvik
[[ ! -e $unit && ! -e $wants && ! -L $wants ]] || fail "purge after the upgrade left the unit or its link"

install
[[ -L $wants ]] || fail "the first install did not enable the unit"
called "--quiet --system start tolvik.service" || fail "the first install did not start the unit: $(cat "$log")"
[[ ! -e /var/run/tolvik.pid ]] || fail "the init script ran beside systemd"

admin disable
install
[[ ! -L $wants ]] || fail "an upgrade enabled the unit that was disabled"
! grep -q "restart tolvik.service" "$log" || fail "an upgrade started the disabled unit: $(cat "$log")"

admin enable
install
[[ -L $wants ]] || fail "an upgrade disabled the unit"
called "--quiet --system restart tolvik.service" || fail "an upgrade did not restart the unit: $(cat "$log")"

dpkg_do -r tolvik
called "stop tolvik.service" || fail "removal did not stop the unit: $(cat "$log")"
dpkg_do -P tolvik
[[ ! -e $wants && ! -L $wants ]] || fail "purge left the link"
[[ ! -L /etc/systemd/system/tolvik.service ]] || fail "purge left the unit masked"

forbid_starts
install
[[ -L $wants ]] || fail "the install under policy-rc.d did not enable the unit"
! grep -q "start tolvik.service" "$log" || fail "the unit was started against policy-rc.d: $(cat "$log")"
dpkg_do -P tolvik
allow_starts

# SysV init: no systemd running.
rm -r /run/systemd
forbid_starts
install
[[ -L /etc/rc2.d/S01tolvik ]] || fail "the first install did not link the init script: $(ls /etc/rc2.d)"
[[ ! -e /var/run/tolvik.pid ]] || fail "the service was started against policy-rc.d"
[[ -z $(grep -v -e "--root=" "$log") ]] || fail "systemctl asked a manager that does not run: $(cat "$log")"

dpkg_do -P tolvik
install_old
install
upgraded
[[ -L /etc/rc2.d/S01tolvik && -x /etc/init.d/tolvik ]] || fail "the upgrade from the old package lost the init script or its links"
# A rollback to it under a policy-rc.d that forbids every action: nothing is
# stopped or started, and dpkg goes on.
install_old
rolled_back
[[ ! -e /var/run/tolvik.pid ]] || fail "the rollback started the service against policy-rc.d"
install
upgraded
update-rc.d tolvik disable >/dev/null 2>&1
install
[[ -L /etc/rc2.d/K01tolvik && ! -e /etc/rc2.d/S01tolvik ]] || fail "an upgrade enabled the disabled init script"

dpkg_do -P tolvik
[[ -z $(find /etc/rc?.d -name "[SK]??tolvik") ]] || fail "purge left init script links"

# Purge, with dash and then BusyBox sh as /bin/sh, over what a killed action
# of the init script leaves (a lock entry, a pid file) and junk at their
# paths: it takes them, a link itself and never what it names. A folder that
# holds anything at the pid path is kept: the purge names it and fails.
pidfile=/var/run/tolvik.pid lock=/var/run/tolvik.lock
mkdir /run/elsewhere
echo kept >/run/elsewhere/file
rows=(
  "mkdir $lock && touch $lock/1.1.earlier-boot && echo 1 >$pidfile"  # a stale lock and pid file
  "mkdir $lock $pidfile"                                              # empty folders
  "ln -s /run/elsewhere $pidfile && ln -s /run/elsewhere $lock"       # links to a folder
  "mkfifo $pidfile"
)
for shell in dash busybox; do
  ln -sf "$shell" /usr/bin/sh
  [[ $(readlink -f /bin/sh) == "/usr/bin/$shell" ]] || fail "/bin/sh is $(readlink -f /bin/sh), not $shell"
  for row in "${rows[@]}"; do
    install
    eval "$row"
    dpkg_do -P tolvik
    [[ ! -e $lock && ! -L $lock && ! -e $pidfile && ! -L $pidfile ]] ||
      fail "purge under $shell over \"$row\" left: $(ls -l /run)"
  done
  install
  mkdir $pidfile
  echo kept >$pidfile/file
  ! dpkg --force-architecture --force-depends --no-triggers -P tolvik >/run/dpkg.log 2>&1 ||
    fail "purge under $shell over a folder in use at $pidfile succeeded"
  grep -q "^tolvik: $pidfile, .* Directory not empty$" /run/dpkg.log || fail "purge under $shell: $(cat /run/dpkg.log)"
  [[ $(cat $pidfile/file) == kept ]] || fail "purge under $shell took the folder at $pidfile"
  rm -r $pidfile
  dpkg_do -P tolvik
  [[ -z $(dpkg-query -W -f="\${Status}" tolvik 2>/dev/null) ]] || fail "purge under $shell left $(dpkg-query -W tolvik)"
done
ln -sf dash /usr/bin/sh
[[ $(cat /run/elsewhere/file) == kept ]] || fail "purge followed a link"
echo "maintainer scripts ok"
' </dev/null
OUTER
