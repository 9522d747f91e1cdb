#!/bin/bash
# The init script, each case in the sandbox with a device folder of its own,
# under the shells and tools it meets on devices: dash with Debian's tools,
# and BusyBox's sh with BusyBox's applets (host's busybox) first on its PATH.
# - Without systemd it starts the service, reports it, starts it again when it
#   ends, restarts it on force-reload, and stops it (the service included),
#   with a sleep that takes whole seconds only, and its lines reach syslog.
# - start returns to a caller that reads its output through a pipe.
# - A pid file counts only when it names the running supervisor: whatever
#   else it holds, start starts the service, stop signals nothing, and the
#   file goes.
# - A RESTART_DELAY other than 1 to 3600 seconds gives 2 and one warning.
# - It runs the service without capabilities, as root or as DAEMON_USER.
# - On a system run by systemd it acts on tolvik.service and starts nothing of
#   its own, with Debian's /lib/lsb/init-functions and without.
#   initScript_test.sh SANDBOX INIT-SCRIPT BINARY FASTCLOCK-OPTION FASTCLOCK [EMULATOR...]
# FASTCLOCK-OPTION is the sandbox's option that preloads FASTCLOCK.
set -euo pipefail
sandbox=$1 script=$2 binary=$3 fastclock_option=$4 fastclock=$5
shift 5
emulator=("$@")

if ! command -v busybox >/dev/null; then
  echo "FAIL: no busybox on this machine (scripts/setup installs it)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-init.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null || true; wait; rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM

# The daemon the script runs: the service with shortened sleeps, the preload
# that the sandbox set taken back from /run/fastclock (below).
printf '#!/bin/sh\n. /run/fastclock\nexec %s /tolvik\n' "${emulator[*]}" >"$work/daemon"
chmod +x "$work/daemon"

# Commands found first on the script's PATH, BusyBox's included:
# - a sleep that, like BusyBox's without fractional sleep, takes whole seconds
#   only, and fewer than 10 digits like BusyBox's (and says so in
#   /run/sleep.rejected), logs each request as PARENT-PID:ARGUMENT in
#   /run/sleeps, and lasts a fifth of it;
# - a systemctl that logs its calls to /run/systemctl.log and reports a
#   loaded, active unit.
mkdir "$work/bin"
cat >"$work/bin/sleep" <<'EOF'
#!/bin/sh
echo "$PPID:$1" >>/run/sleeps
case $1 in
  "" | *[!0-9]* | ??????????*) echo "$1" >>/run/sleep.rejected; echo "sleep: invalid number '$1'" >&2; exit 1 ;;
esac
exec /usr/bin/sleep "$(($1 / 5)).$(($1 % 5 * 2))"
EOF
cat >"$work/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>/run/systemctl.log
case " $* " in
  *" LoadState "*) echo loaded ;;
  *" CanReload "*) echo no ;;
esac
EOF
# A setpriv that takes none of the options, as in some BusyBox builds.
mkdir "$work/busybox-bin"
printf '#!/bin/sh\necho "setpriv: unrecognized option" >&2\nexit 1\n' >"$work/busybox-bin/setpriv"
chmod +x "$work/bin/sleep" "$work/bin/systemctl" "$work/busybox-bin/setpriv"
# BusyBox's applets, as links to the host's busybox.
mkdir "$work/busybox"
busybox --install -s "$work/busybox"

# Helpers for every case, run first in its shell. initd runs the init script
# with the case's shell and tools; /run/messages is what syslog received.
common='
fail() { echo "FAIL ($shell): $*" >&2; exit 1; }
# The fast clock is for the service alone: the script, its tools and this
# case keep whole sleeps.
for variable in LD_PRELOAD QEMU_SET_ENV; do
  if [[ -v $variable ]]; then printf "export %s=%q\n" "$variable" "${!variable}"; fi
done >/run/fastclock
unset LD_PRELOAD QEMU_SET_ENV
export PATH=/test-bin:$PATH
case $shell in
  dash) initd() { dash /etc/init.d/tolvik "$@"; } ;;
  busybox) initd() { PATH=/test-bin:/busybox:$PATH /busybox/sh /etc/init.d/tolvik "$@"; } ;;
esac
busybox syslogd -n -O /run/messages &
eventually() {  # up to 10 s
  for _ in $(seq 200); do eval "$1" && return 0; /usr/bin/sleep 0.05; done
  fail "never: $1"
}
eventually "[[ -S /dev/log ]]"
stored() { [[ $(cat /userpersist/counter.json 2>/dev/null) == "{\"counterStarts\":$1}" ]]; }
# The processes whose command line ends in /tolvik: the service, emulated or not.
service_pids() {
  for p in /proc/[0-9]*; do
    [[ $({ tr "\0" "\n" <"$p/cmdline"; } 2>/dev/null | tail -n 1) == /tolvik ]] && echo "${p#/proc/}"
  done
  true
}
status_of() { local s=0; initd status >/dev/null || s=$?; echo "$s"; }
# The one service process runs as user UID, without capabilities or a way to
# gain any.
without_privileges() {
  local pid status
  pid=$(service_pids)
  [[ $(wc -w <<<"$pid") -eq 1 ]] || fail "not one service process: $pid"
  status=$(cat "/proc/$pid/status")
  grep -Eq "^Uid:\s+$1\s+$1\s+$1\s+$1$" <<<"$status" || fail "not run as $1: $(grep ^Uid <<<"$status")"
  [[ $(grep -Ec "^Cap(Eff|Prm|Bnd|Amb):\s+0+$" <<<"$status") -eq 4 ]] ||
    fail "capabilities left: $(grep ^Cap <<<"$status")"
  grep -Eq "^NoNewPrivs:\s+1$" <<<"$status" || fail "may gain privileges"
}
no_fractional_sleep() {
  [[ ! -e /run/sleep.rejected ]] || fail "sleep was asked for other than whole seconds: $(cat /run/sleep.rejected)"
}
'

# run_case SHELL DEFAULTS [BWRAP-OPTION...] -- SCRIPT: SCRIPT runs as root
# with /etc/default/tolvik holding DEFAULTS (and writable), fresh /appconfig
# and /userpersist, and the init script run by SHELL (dash or busybox). Cases
# of different shells may run at once.
run_case() {
  local shell=$1 defaults=$2
  shift 2
  local options=()
  while [[ $1 != -- ]]; do options+=("$1"); shift; done
  local device=$work/device-$shell
  rm -rf "$device"
  mkdir "$device" "$device/appconfig" "$device/userpersist"
  echo '{"debugLevel":1,"data":"init"}' >"$device/appconfig/appconfig.json"
  printf 'DAEMON=/daemon\nRESTART_DELAY=1\n%s\n' "$defaults" >"$device/defaults"
  "$sandbox" --device "$device" "$fastclock_option" "$fastclock" \
    --ro-bind "$binary" /tolvik --ro-bind "$work/daemon" /daemon \
    --ro-bind "$work/bin" /test-bin --ro-bind "$work/busybox" /busybox \
    --tmpfs /etc/init.d --ro-bind "$script" /etc/init.d/tolvik \
    --tmpfs /etc/default --bind "$device/defaults" /etc/default/tolvik --tmpfs /run --symlink /run /var/run \
    --setenv shell "$shell" "${options[@]}" -- /bin/bash -euo pipefail -c "$common$2"
}

# BusyBox or SysV init, under each shell. BusyBox's setpriv cannot drop the
# bounding set, so there the service runs with root's capabilities.
lifecycle='
[[ $(status_of) -eq 3 ]] || fail "status before start: $(status_of)"

initd start
eventually "stored 1"
initd status | grep -q "is running" || fail "status after start"
case $shell in
  dash) without_privileges 0; supervisor_shell=/usr/bin/dash ;;
  busybox) supervisor_shell=/usr/bin/busybox ;;
esac
[[ $(readlink "/proc/$(cat /var/run/tolvik.pid)/exe") == "$supervisor_shell" ]] ||
  fail "the supervisor does not run in $supervisor_shell"
initd start | grep -q "already running" || fail "second start"
eventually "grep -q \"tolvik: .* \[ counterStarts: 1, init \]\" /run/messages"

kill -9 $(service_pids)
eventually "stored 2"

initd force-reload
eventually "stored 3"
[[ $(status_of) -eq 0 ]] || fail "status after force-reload: $(status_of)"

initd stop
[[ $(status_of) -eq 3 ]] || fail "status after stop: $(status_of)"
[[ -z $(service_pids) ]] || fail "the service outlived stop"
[[ ! -e /var/run/tolvik.pid ]] || fail "pid file left behind"

initd force-reload
[[ $(status_of) -eq 3 ]] || fail "force-reload started a stopped service"
stored 3 || fail "force-reload started a stopped service: $(cat /userpersist/counter.json)"
no_fractional_sleep
echo "init script under $shell ok"
'

# start returns to a caller that reads what it writes through a pipe, on
# standard output, standard error and another descriptor, while the service
# goes on and its lines reach syslog.
piped='
{ initd start 2>&1 7>&1 | cat >/run/start.out; echo ended >/run/start.ended; } &
eventually "[[ -e /run/start.ended ]]"
[[ $(cat /run/start.out) == "Starting tolvik" ]] || fail "start wrote: $(cat /run/start.out)"
eventually "stored 1"
eventually "grep -q \"tolvik: .* \[ counterStarts: 1, init \]\" /run/messages"
initd stop >/dev/null
[[ -z $(service_pids) ]] || fail "the service outlived stop"
echo "start through a pipe under $shell ok"
'

# A pid file that names anything but the running supervisor, as one left on
# persistent storage by an earlier boot: stop says the service is not running,
# signals nothing and removes the file; start starts the service. Each row
# makes the file.
pid_files='
/usr/bin/sleep 1000 &
unrelated=$!
/usr/bin/true &
gone=$!
wait "$gone"
rows=(
  "echo $unrelated"                                # an unrelated live process
  "echo 0"                                         # kill 0: the caller and its group
  "echo -1"                                        # kill -1: every process
  "echo 0$unrelated"
  "printf \"%s\n%s\n\" $unrelated garbage"
  "echo garbage"
  "echo $gone"                                     # a pid that is gone
  "head -c 1048576 /dev/zero | tr \"\\\\0\" 1"     # a megabyte of digits
  ":"                                              # empty
)
pidfile=/var/run/tolvik.pid
count=0
for row in "${rows[@]}"; do
  eval "$row" >$pidfile
  [[ $(status_of) -eq 3 ]] || fail "status with a pid file made by \"$row\": $(status_of)"
  out=$(initd stop) || fail "stop failed with a pid file made by \"$row\": $out"
  [[ $out == "tolvik is not running" ]] || fail "stop with a pid file made by \"$row\": $out"
  [[ ! -e $pidfile ]] || fail "stop left a pid file made by \"$row\""

  eval "$row" >$pidfile
  out=$(initd start) || fail "start failed with a pid file made by \"$row\": $out"
  [[ $out == "Starting tolvik" ]] || fail "start with a pid file made by \"$row\": $out"
  count=$((count + 1))
  eventually "stored $count"
  initd stop >/dev/null
  [[ -z $(service_pids) ]] || fail "the service outlived stop after a pid file made by \"$row\""
  kill -0 "$unrelated" || fail "a pid file made by \"$row\" ended an unrelated process"
done
# Not a regular file: a FIFO (never opened) and a link to a device.
for make in "mkfifo $pidfile" "ln -s /dev/zero $pidfile"; do
  eval "$make"
  [[ $(initd stop) == "tolvik is not running" && ! -e $pidfile && ! -L $pidfile ]] ||
    fail "stop with a pid file made by \"$make\""
  eval "$make"
  [[ $(initd start) == "Starting tolvik" && -f $pidfile ]] || fail "start with a pid file made by \"$make\""
  initd stop >/dev/null
done
echo "pid files under $shell ok"
'

# RESTART_DELAY, each row "VALUE SECONDS": a program that ends at once is
# started again after SECONDS, as its supervisor asks sleep; a value not from
# 1 to 3600 gives 2 and one warning on start's standard error.
delays='
rows=(
  ":2" "soon:2" "-5:2" "0:2" "99999999999999999999:2" "3601:2" "1.5:2" "2 3:2"
  "1:1" "3600:3600" "010:10"
)
for row in "${rows[@]}"; do
  delay=${row%:*} seconds=${row##*:}
  printf "DAEMON=/usr/bin/true\nRESTART_DELAY=\"%s\"\n" "$delay" >/etc/default/tolvik
  : >/run/sleeps
  initd start >/dev/null 2>/run/err
  supervisor=$(cat /var/run/tolvik.pid)
  eventually "grep -q \"^$supervisor:\" /run/sleeps"
  initd stop >/dev/null
  asked=$(grep "^$supervisor:" /run/sleeps | cut -d: -f2- | sort -u)
  [[ $asked == "$seconds" ]] || fail "RESTART_DELAY=\"$delay\": the supervisor slept: $asked"
  if [[ $seconds -eq 2 ]]; then
    [[ $(cat /run/err) == "tolvik: RESTART_DELAY '"'"'$delay'"'"' is not a whole number of seconds from 1 to 3600; using 2" ]] ||
      fail "RESTART_DELAY=\"$delay\": start wrote to standard error: $(cat /run/err)"
  else
    [[ ! -s /run/err ]] || fail "RESTART_DELAY=\"$delay\": start wrote to standard error: $(cat /run/err)"
  fi
done
echo "restart delays under $shell ok"
'

# The cases above, under each shell, the two shells side by side.
declare -A series
for shell in dash busybox; do
  {
    run_case "$shell" "" -- "$lifecycle"
    run_case "$shell" "" -- "$piped"
    run_case "$shell" "" -- "$pid_files"
    run_case "$shell" "" -- "$delays"
  } >"$work/$shell.log" 2>&1 &
  series[$shell]=$!
done
failed=
for shell in dash busybox; do
  wait "${series[$shell]}" || failed=1
  cat "$work/$shell.log"
done
[[ -z $failed ]] || exit 1

# As a configured user, without capabilities: here nobody, who owns the device
# folder.
run_case dash "DAEMON_USER=nobody" -- '
chown nobody: /userpersist
initd start
eventually "stored 1"
without_privileges 65534
[[ $(stat -c %U /userpersist/counter.json) == nobody ]] || fail "counter file not written by nobody"
initd stop
[[ -z $(service_pids) ]] || fail "the service outlived stop"
no_fractional_sleep
echo "init script as a user ok"
'
run_case dash "DAEMON_USER=no-such-user-here" -- '
status=0; initd start 2>/run/err || status=$?
[[ $status -ne 0 ]] || fail "started for a user that does not exist"
grep -q "cannot run as no-such-user-here" /run/err || fail "no reason given: $(cat /run/err)"
[[ $(status_of) -eq 3 && -z $(service_pids) ]] || fail "a service runs"
echo "init script without its user ok"
'

# A setpriv that cannot drop anything: the service runs all the same, but
# never as root in place of a named user. BusyBox's own cannot switch users.
run_case dash "" --ro-bind "$work/busybox-bin" /busybox-bin -- '
export PATH=/busybox-bin:$PATH
initd start
eventually "stored 1"
initd stop
echo "init script with a limited setpriv ok"
'
no_user_setpriv='
status=0; initd start 2>/run/err || status=$?
[[ $status -ne 0 ]] || fail "started as root in place of nobody"
grep -q "cannot run as nobody" /run/err || fail "no reason given: $(cat /run/err)"
[[ -z $(service_pids) ]] || fail "a service runs"
echo "init script without a setpriv for its user under $shell ok"
'
run_case dash "DAEMON_USER=nobody" --ro-bind "$work/busybox-bin" /busybox-bin -- '
export PATH=/busybox-bin:$PATH'"$no_user_setpriv"
run_case busybox "DAEMON_USER=nobody" -- "$no_user_setpriv"

# systemd: every action goes to the unit, through Debian's init-functions and,
# where that file is missing, through the script itself.
systemd_case='
mkdir -p /run/systemd/system
for action in start status force-reload restart stop; do
  : >/run/systemctl.log
  initd "$action" >/dev/null
  grep -qx -- "--no-pager $action tolvik.service" /run/systemctl.log ||
    fail "$action did not go to the unit: $(cat /run/systemctl.log)"
done
[[ -z $(service_pids) && ! -e /var/run/tolvik.pid && ! -e /userpersist/counter.json ]] ||
  fail "the script started the service beside systemd"
'
run_case dash "" -- "$systemd_case"'
[[ -r /lib/lsb/init-functions ]] || fail "this machine has no /lib/lsb/init-functions"
echo "hand-over to systemd ok"'
run_case dash "" --tmpfs /usr/lib/lsb -- "$systemd_case"'
echo "hand-over to systemd without init-functions ok"'
run_case dash "" --tmpfs /usr/lib/lsb/init-functions.d -- "$systemd_case"'
echo "hand-over to systemd with init-functions but without its systemd hook ok"'
