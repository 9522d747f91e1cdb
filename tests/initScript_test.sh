#!/bin/bash
# The init script, each case in the sandbox with a device folder of its own,
# under the shells and tools it meets on devices: dash with Debian's tools,
# and BusyBox's sh with BusyBox's applets (host's busybox) first on its PATH.
# - Without systemd it starts the service, reports it, starts it again when it
#   ends, restarts it on force-reload, and stops it (the service included),
#   with a sleep that takes whole seconds only, and its lines reach syslog;
#   where there is no logger, they reach /dev/console instead.
# - start returns to a caller that reads its output through a pipe.
# - A pid file counts only when it names the running supervisor: whatever
#   else it holds, start starts the service, stop signals nothing, and the
#   file goes; so does junk at its path (an empty folder, a link, never what
#   it names), and a folder in use there is kept and named.
# - A RESTART_DELAY other than 1 to 3600 seconds gives 2 and one warning.
# - One service per device: starts at once, and a start beside a restart,
#   leave one supervisor and one service; the lock waits for a live caller
#   and is taken from one gone, is made again when its folder goes just
#   after it was made (also where another caller made it again first), and
#   goes with its last caller; status is true while anything of the service
#   runs, and stop ends all of it, but nothing of another pid namespace.
# - A start from a terminal session that then ends leaves it running, in /,
#   with no signal that ends it ignored.
# - Without its program it starts nothing, says nothing, and status says it
#   is not installed.
# - A configured text where the logger would split a line makes no record of
#   its own (util-linux logger, BusyBox logger).
# - Each line reaches syslog at facility daemon and the journal's priority:
#   a failed read or write of the store err, a wait for the lock warning,
#   the rest info, whatever the configured text says.
# - It runs the service without capabilities, as root or as DAEMON_USER.
# - On a system run by systemd it acts on tolvik.service and starts nothing of
#   its own, with Debian's /lib/lsb/init-functions and without.
#   initScript_test.sh --sandbox SANDBOX --init-script SCRIPT --binary BINARY
#     --fastclock-option --fastclock|--fastclock-emulated --fastclock FASTCLOCK
#     [--emulator WORD]... [--only CASE]...
# --fastclock-option is the sandbox's option that preloads FASTCLOCK; the
# --emulator words (each given on its own) run BINARY. With --only, of the
# cases run under each shell, those named alone (to look at one), and none
# after them.
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--sandbox SANDBOX" "--init-script SCRIPT" "--binary BINARY" \
  "--fastclock-option --fastclock|--fastclock-emulated" "--fastclock FASTCLOCK" "[--emulator WORD]..." "[--only CASE]..." -- "$@"
script=$init_script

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
# The same with 4 descriptors at most, so that its read of the counter file
# fails (EMFILE) for as long as it runs.
printf '#!/bin/sh\n. /run/fastclock\nulimit -n 4\nexec %s /tolvik\n' "${emulator[*]}" >"$work/few-descriptors"
# The same with the address space in /run/memory-limit (KiB).
printf '#!/bin/sh\n. /run/fastclock\nulimit -v "$(cat /run/memory-limit)"\nexec %s /tolvik\n' "${emulator[*]}" >"$work/short-of-memory"
chmod +x "$work/daemon" "$work/few-descriptors" "$work/short-of-memory"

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
# A mkdir that removes the folder it made, the first time (/run/vanished).
mkdir "$work/vanish-bin"
cat >"$work/vanish-bin/mkdir" <<'EOF'
#!/bin/sh
/usr/bin/mkdir "$@" || exit
[ -e /run/vanished ] && exit
: >/run/vanished
/usr/bin/rmdir "$1"
EOF
chmod +x "$work/vanish-bin/mkdir"
# A container: processes marked as the service's in a pid namespace (and
# /proc) of their own, held by an unmarked pid 1 there (which would ignore a
# TERM it has no handler for): a stand-in for a supervisor (its argument) with
# a child, and one for a service. All of it ends when the unshare process does.
cat >"$work/bin/container" <<'EOF'
#!/bin/bash
exec unshare --pid --fork --kill-child --mount-proc /bin/bash -c '
  env TOLVIK_INIT_SCRIPT_SERVICE=1 /bin/bash -c "/usr/bin/sleep 1000; true" tolvik-supervisor &
  env TOLVIK_INIT_SCRIPT_SERVICE=1 /usr/bin/sleep 1000 &
  wait'
EOF
chmod +x "$work/bin/container"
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
# initd_line: the same as a command line for sh -c.
case $shell in
  dash) initd_line="dash /etc/init.d/tolvik" ;;
  busybox) initd_line="env PATH=/test-bin:/busybox:$PATH /busybox/sh /etc/init.d/tolvik" ;;
esac
initd() { eval "$initd_line \"\$@\""; }
busybox syslogd -n -O /run/messages &
eventually() {  # up to 30 s: a loaded machine can take a while to start a service
  for _ in $(seq 600); do eval "$1" && return 0; /usr/bin/sleep 0.05; done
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
# Every process of the service, whatever started it and however it was left,
# one a line, as "PID ARGUMENTS": the shells of the init script (an argument
# /etc/init.d/tolvik), loggers and awk, and the service. Not the sandbox, pid
# 1, which names the script among its options.
service_processes() {
  local p args
  for p in /proc/[0-9]*; do
    [[ $p != /proc/1 ]] || continue
    { mapfile -d "" args <"$p/cmdline"; } 2>/dev/null || continue
    [[ ${#args[@]} -gt 0 ]] || continue
    if [[ ${args[0]##*/} == @(logger|awk|mawk) || ${args[-1]} == */tolvik ]] ||
      printf "%s\n" "${args[@]}" | grep -qx /etc/init.d/tolvik; then
      echo "${p#/proc/} $(printf %s "${args[*]}" | tr "\n" " ")"
    fi
  done
  true
}
# The number of supervisors running.
supervisors() { service_processes | grep -c " tolvik-supervisor$" || true; }
# Fails if process $1 ignores any of the signals in the mask $2 (HUP 0x1,
# INT 0x2, QUIT 0x4, TERM 0x4000).
not_ignored() {
  local ignored
  ignored=$(sed -n "s/^SigIgn:\s*//p" "/proc/$1/status")
  (( (0x$ignored & $2) == 0 )) || fail "process $1 ($(tr "\0" " " <"/proc/$1/cmdline")) ignores signals: SigIgn $ignored"
}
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
# and /userpersist, and the init script run by SHELL (dash or busybox), in a
# session of its own: nothing there can signal this script's process group.
# Cases of different shells may run at once.
run_case() {
  local shell=$1 defaults=$2
  shift 2
  local options=()
  while [[ $1 != -- ]]; do options+=("$1"); shift; done
  local device
  device=$(mktemp -d "$work/device-$shell.XXXXXX")
  mkdir "$device/appconfig" "$device/userpersist"
  echo '{"debugLevel":1,"data":"init"}' >"$device/appconfig/appconfig.json"
  printf 'DAEMON=/daemon\nRESTART_DELAY=1\n%s\n' "$defaults" >"$device/defaults"
  setsid -w "$sandbox" --device "$device" "$fastclock_option" "$fastclock" \
    --ro-bind "$binary" /tolvik --ro-bind "$work/daemon" /daemon \
    --ro-bind "$work/few-descriptors" /few-descriptors --ro-bind "$work/short-of-memory" /short-of-memory --ro-bind "$work/bin" /test-bin --ro-bind "$work/busybox" /busybox --ro-bind "$work/vanish-bin" /vanish-bin \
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

# Whatever is at the pid path and is no folder, or is an empty one, is
# removed by start and stop, a link and never what it names, and start goes
# on; a folder that holds anything (PIDFILE set by mistake to a folder in
# use) is kept: start fails and names it, starting nothing, and stop names it
# and succeeds, since nothing runs.
pid_path='
pidfile=/var/run/tolvik.pid
mkdir /run/elsewhere
echo kept >/run/elsewhere/file
echo kept >/run/elsewhere-file
rows=(
  "mkdir $pidfile"                        # an empty folder
  "ln -s /run/elsewhere $pidfile"         # a link to a folder that holds a file
  "ln -s /run/elsewhere-file $pidfile"    # a link to a file
  "ln -s /run/nowhere $pidfile"           # a link to nothing
  "mkfifo $pidfile"
)
count=0
for row in "${rows[@]}"; do
  eval "$row"
  out=$(initd start 2>&1) || fail "start failed over \"$row\": $out"
  [[ $out == "Starting tolvik" ]] || fail "start over \"$row\": $out"
  count=$((count + 1))
  eventually "stored $count"
  [[ -f $pidfile && ! -L $pidfile && $(supervisors) -eq 1 ]] || fail "start over \"$row\": $(ls -l /run) $(service_processes)"
  initd stop >/dev/null
  [[ -z $(service_processes) ]] || fail "stop left $(service_processes)"
  eval "$row"
  out=$(initd stop 2>&1) || fail "stop failed over \"$row\": $out"
  [[ $out == "tolvik is not running" && ! -e $pidfile && ! -L $pidfile ]] || fail "stop over \"$row\": $out $(ls -l /run)"
done
[[ $(cat /run/elsewhere/file) == kept && $(cat /run/elsewhere-file) == kept ]] || fail "a link at the pid path was followed"
# A folder that holds anything, at the pid path or where PIDFILE is set.
rows=(
  "$pidfile:mkdir -p $pidfile/sub"
  "$pidfile:mkdir $pidfile && echo kept >$pidfile/file"
  "/run/elsewhere:true"
)
for row in "${rows[@]}"; do
  path=${row%%:*}
  eval "${row#*:}"
  printf "DAEMON=/daemon\nPIDFILE=%s\n" "$path" >/etc/default/tolvik
  before=$(find "$path" | sort)
  status=0; out=$(initd start 2>&1) || status=$?
  [[ $status -eq 1 && $out == *"$path"* && $out != *Starting* ]] || fail "start over \"$row\" ($status): $out"
  [[ -z $(service_processes) ]] || fail "start over \"$row\" started $(service_processes)"
  [[ $(status_of) -eq 3 ]] || fail "status over \"$row\": $(status_of)"
  status=0; out=$(initd stop 2>&1) || status=$?
  [[ $status -eq 0 && $out == *"tolvik is not running"* && $out == *"$path"* ]] || fail "stop over \"$row\" ($status): $out"
  [[ $(find "$path" | sort) == "$before" ]] || fail "\"$row\": the folder changed: $(find "$path")"
  [[ $path == /run/elsewhere ]] || rm -r "$path"
done
stored $count || fail "a start was counted over a folder in use: $(cat /userpersist/counter.json)"
echo "junk at the pid path under $shell ok"
'

# Another pid namespace (a container) with processes marked as the
# service's, one of them with the supervisor's argument, which a pid file
# here may name: status sees none of them, and stop and start end this
# namespace's service alone. Run where /proc is another namespace's, an
# action fails, says so and ends nothing (status: unknown, 4).
namespaces='
# The marked processes of another pid namespace than this one.
foreign() {
  local file pid
  for file in $(grep -lsxzF TOLVIK_INIT_SCRIPT_SERVICE=1 /proc/[0-9]*/environ); do
    pid=${file#/proc/} pid=${pid%/environ}
    [[ $(readlink "/proc/$pid/ns/pid") == "$(readlink /proc/self/ns/pid)" ]] || echo "$pid"
  done
  true
}
initd start >/dev/null
eventually "stored 1"
container &
eventually "[[ \$(foreign | wc -w) -eq 3 ]]"
stand_in=$(for pid in $(foreign); do
  if tr "\0" "\n" <"/proc/$pid/cmdline" | grep -qx tolvik-supervisor; then echo "$pid"; fi
done)
[[ $(wc -w <<<"$stand_in") -eq 1 ]] || fail "not one stand-in for a supervisor: $stand_in"
[[ $(initd stop) == "Stopping tolvik" ]] || fail "stop beside another namespace"
[[ -z $(service_processes) ]] || fail "stop left $(service_processes)"
[[ $(foreign | wc -w) -eq 3 ]] || fail "stop ended processes of another pid namespace"
[[ $(status_of) -eq 3 ]] || fail "status counts processes of another pid namespace: $(status_of)"
echo "$stand_in" >/var/run/tolvik.pid
[[ $(status_of) -eq 3 ]] || fail "status takes a supervisor of another pid namespace: $(status_of)"
[[ $(initd stop) == "tolvik is not running" ]] || fail "stop takes a supervisor of another pid namespace"
echo "$stand_in" >/var/run/tolvik.pid
initd start >/dev/null
eventually "stored 2"
[[ $(supervisors) -eq 1 && $(foreign | wc -w) -eq 3 ]] || fail "start beside another namespace: $(service_processes)"
# /proc of another namespace: this one'"'"'s parent.
for action in stop status; do
  status=0; out=$(eval "unshare --pid --fork $initd_line $action" 2>&1) || status=$?
  expected=1; [[ $action != status ]] || expected=4
  [[ $status -eq $expected && $out == *"/proc"* ]] || fail "$action with /proc of another namespace ($status): $out"
done
[[ $(supervisors) -eq 1 && $(service_pids | wc -w) -eq 1 && $(foreign | wc -w) -eq 3 ]] ||
  fail "an action with /proc of another namespace ended $(service_processes)"
initd stop >/dev/null
[[ -z $(service_processes) && $(foreign | wc -w) -eq 3 ]] || fail "stop left $(service_processes)"
echo "another pid namespace under $shell ok"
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

# One service per device: starts at once, and a start beside a restart and a
# force-reload, leave one supervisor and one service, counted once a round;
# stop leaves nothing of it (its shells, its logger, the service).
together='
for round in 1 2 3 4; do
  starts=()
  for _ in 1 2 3 4; do initd start >/dev/null & starts+=($!); done
  for start in "${starts[@]}"; do wait "$start" || fail "round $round: a start failed"; done
  [[ $(supervisors) -eq 1 ]] || fail "round $round: $(supervisors) supervisors: $(service_processes)"
  eventually "stored $round"
  [[ $(service_pids | wc -w) -eq 1 ]] || fail "round $round: not one service: $(service_processes)"
  initd stop >/dev/null
  [[ -z $(service_processes) ]] || fail "round $round: stop left $(service_processes)"
  [[ $(status_of) -eq 3 ]] || fail "round $round: status after stop: $(status_of)"
done
initd start >/dev/null
for round in 1 2 3; do
  actions=()
  for action in start restart force-reload start; do initd "$action" >/dev/null & actions+=($!); done
  for action in "${actions[@]}"; do wait "$action" || fail "round $round: an action failed"; done
  eventually "[[ \$(service_pids | wc -w) -eq 1 ]]"
  [[ $(supervisors) -eq 1 && $(service_pids | wc -w) -eq 1 ]] ||
    fail "round $round beside a restart: not one supervisor and one service: $(service_processes)"
done
initd stop >/dev/null
[[ -z $(service_processes) ]] || fail "stop left $(service_processes)"
echo "starts at once under $shell ok"
'

# Status is true while anything of the service runs: the service left running
# by a supervisor killed with SIGKILL is running, stop ends it, and start ends
# it before it starts the one service.
orphans='
initd start >/dev/null
eventually "stored 1"
kill -9 "$(cat /var/run/tolvik.pid)"
eventually "[[ \$(supervisors) -eq 0 ]]"
[[ -n $(service_pids) ]] || fail "the service ended with its supervisor"
[[ $(status_of) -eq 0 ]] || fail "status with the service running without its supervisor: $(status_of)"
initd stop >/dev/null
[[ -z $(service_processes) ]] || fail "stop left $(service_processes)"
initd start >/dev/null
eventually "stored 2"
kill -9 "$(cat /var/run/tolvik.pid)"
# SIGKILL takes effect when the supervisor next runs: until then it is
# running, and start says so.
eventually "[[ \$(supervisors) -eq 0 ]]"
initd start >/dev/null
eventually "stored 3"
[[ $(supervisors) -eq 1 && $(service_pids | wc -w) -eq 1 ]] ||
  fail "start beside what a killed supervisor left: $(service_processes)"
initd stop >/dev/null
[[ -z $(service_processes) ]] || fail "stop left $(service_processes)"
echo "status and stop without the supervisor under $shell ok"
'

# A start from a terminal session that then ends (the init script leads the
# session of a pty, as under ssh -t, su -c or sudo with use_pty): the service
# runs on, in /, with none of the caller'"'"'s descriptors and none of the
# signals that end it ignored. script(1) makes the pty, in a session of its
# own.
session='
mkdir /run/caller
SHELL=/bin/sh setsid -w script -qec "cd /run/caller && exec 7>held && exec $initd_line start" /dev/null \
  </dev/null >/run/start.out 2>&1 || fail "start in a session failed: $(cat /run/start.out)"
[[ $(tr -d "\r" </run/start.out) == "Starting tolvik" ]] || fail "start wrote: $(cat /run/start.out)"
eventually "stored 1"
lines=$(grep -c "counterStarts: 1, init" /run/messages || true)
eventually "[[ \$(grep -c \"counterStarts: 1, init\" /run/messages) -gt $lines ]]"
[[ $(status_of) -eq 0 ]] || fail "status after the session ended: $(status_of)"
[[ $(supervisors) -eq 1 && $(service_pids | wc -w) -eq 1 ]] || fail "after the session ended: $(service_processes)"
processes=$(service_processes)
for pid in $(cut -d" " -f1 <<<"$processes"); do
  [[ $(readlink "/proc/$pid/cwd") == / ]] ||
    fail "$(grep "^$pid " <<<"$processes") runs in $(readlink "/proc/$pid/cwd") (of $processes)"
  for fd in "/proc/$pid/fd/"*; do
    [[ $(readlink "$fd") != @(/dev/pts/*|/run/caller/*) ]] ||
      fail "$(grep "^$pid " <<<"$processes") holds the caller'"'"'s $(readlink "$fd")"
  done
done
# The service: HUP, INT, QUIT and TERM; its supervisor, a shell that may
# ignore INT and QUIT for itself: HUP and TERM.
not_ignored "$(service_pids)" 0x4007
not_ignored "$(cat /var/run/tolvik.pid)" 0x4001
initd stop >/dev/null
[[ -z $(service_processes) ]] || fail "stop left $(service_processes)"
echo "start from a session that ends under $shell ok"
'

# Without its program, as after dpkg -r (removed, not purged), or with a
# program that cannot be run: start, stop, restart and force-reload say
# nothing, start nothing and succeed; status says it is not installed (3).
# A service whose program went while it ran is still stopped.
missing='
for daemon in /usr/sbin/no-such-tolvik /appconfig/appconfig.json; do
  printf "DAEMON=%s\n" "$daemon" >/etc/default/tolvik
  for action in start stop restart force-reload start; do
    out=$(initd "$action" 2>&1) || fail "DAEMON=$daemon: $action failed: $out"
    [[ -z $out ]] || fail "DAEMON=$daemon: $action wrote: $out"
  done
  [[ -z $(service_processes) && ! -e /var/run/tolvik.pid ]] || fail "DAEMON=$daemon: started $(service_processes)"
  status=0; out=$(initd status) || status=$?
  [[ $status -eq 3 && $out == "tolvik is not installed" ]] || fail "DAEMON=$daemon: status ($status): $out"
done
# A program gone while it runs: stop still ends it.
printf "DAEMON=/daemon\n" >/etc/default/tolvik
initd start >/dev/null
eventually "stored 1"
printf "DAEMON=/usr/sbin/no-such-tolvik\n" >/etc/default/tolvik
[[ $(status_of) -eq 0 ]] || fail "status of a service whose program is gone: $(status_of)"
[[ $(initd stop) == "Stopping tolvik" ]] || fail "stop of a service whose program is gone"
[[ -z $(service_processes) ]] || fail "stop left $(service_processes)"
echo "a missing program under $shell ok"
'

# A configured text placed where the logger would split the status line
# (util-linux logger at 1024 bytes, under dash with Debian'"'"'s tools; BusyBox
# logger at 1023) gives no record of its own: the line reaches syslog cut to
# at most 960 bytes, at a UTF-8 boundary, as one record that begins the line.
# The text before it is of euro signs (3 bytes), so that the cut at 960 falls
# inside one.
split='
export LC_ALL=C
case $shell in
  dash) split=1024 ;;
  busybox) split=1023 ;;
esac
# "[ YYYY-MM-DD HH:MM:SS ] [ tolvik ] [ counterStarts: 1, ": 55 bytes.
filler=$(printf "%$(((split - 55) / 3))s" "" | sed "s/ /€/g")$(printf "%$(((split - 55) % 3))s" "" | tr " " x)
forged="[ 2026-01-01 00:00:00 ] [ addLog ] [ writeJSONErr:forged by the configured text ]"
printf "{\"debugLevel\":1,\"data\":\"%s%s\"}" "$filler" "$forged" >/appconfig/appconfig.json
initd start >/dev/null
eventually "[[ \$(grep -c \"tolvik: \[ [0-9: -]* \] \[ tolvik \] \[ counterStarts: 1, \" /run/messages) -ge 2 ]]"
initd stop >/dev/null
! grep -F "tolvik: [ 2026-01-01 00:00:00 ]" /run/messages || fail "the configured text made a record of its own"
grep "counterStarts: 1, " /run/messages | while IFS= read -r record; do
  message=${record#* tolvik: }
  line="${message:0:55}$filler$forged ]"
  [[ ${#message} -eq 958 && $message == "${line:0:958}" ]] ||
    fail "the record is not the line cut at the last UTF-8 boundary before 960 bytes (${#message} bytes): $message"
done
echo "a text at the logger'"'"'s split point under $shell ok"
'

# Each line reaches syslog as one record of facility daemon, at the priority
# the journal gets: the banner and the status line info, the wait for the
# lock (held here by another process) warning (BusyBox syslogd's "warn"), and a configured text that
# begins with the words of a failed store still info. The wait is the last
# line before a pause: it must not wait in a buffer for the lines after it.
priorities='
forged="writeJSONErr:forged by the configured text"
printf "{\"debugLevel\":1,\"data\":\"%s\"}" "$forged" >/appconfig/appconfig.json
(exec 9</userpersist && flock 9 && exec /usr/bin/sleep 1000) &
holder=$!
eventually "[[ -e /proc/$holder ]] && ! flock -n /userpersist true"
initd start >/dev/null
eventually "grep -q \"Waiting for the lock\" /run/messages"
kill $holder
eventually "grep -q \"counterStarts: 1, \" /run/messages"
initd stop >/dev/null
record() { grep -E "^[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [^ ]+ $1 tolvik: \[ [0-9: -]{19} \] \[ $2 \] \[ $3" /run/messages; }
record daemon.info tolvik "App name: tolvik \]$" >/dev/null || fail "no banner at daemon.info: $(cat /run/messages)"
record daemon.warn addLog "Waiting for the lock on /userpersist \]$" >/dev/null ||
  fail "no wait at daemon.warn: $(cat /run/messages)"
record daemon.info tolvik "counterStarts: 1, $forged \]$" >/dev/null ||
  fail "the status line of a text of a failed store'"'"'s words is not at daemon.info: $(cat /run/messages)"
[[ $(grep -c " tolvik: " /run/messages) -eq $(grep -Ec " daemon\.(info|warn) tolvik: " /run/messages) ]] ||
  fail "a record of another facility or priority: $(grep -v " daemon\.info " /run/messages)"
# One record a line: each a whole line (but for the word of the shell when stop ends
# the daemon), and the one wait once.
! grep " tolvik: " /run/messages | grep -Ev " tolvik: (\[ [0-9: -]{19} \] \[ (tolvik|addLog) \] \[ .* \]|Terminated)$" ||
  fail "a record that is not a whole line"
[[ $(grep -c "Waiting for the lock" /run/messages) -eq 1 ]] || fail "not one record of the wait: $(cat /run/messages)"
echo "syslog priorities of the banner, a wait and a status line under $shell ok"
'
# A store whose reads or writes fail: its lines (of the word $word) are
# daemon.err, and no status line is written. Its writes fail on a read-only
# /userpersist (writeJSONErr), its reads of a counter file for want of
# descriptors (readJSONErr, /few-descriptors).
failed_store='
before=$(cat /userpersist/counter.json 2>/dev/null || true)
initd start >/dev/null
eventually "grep -q \"$word:\" /run/messages"
initd stop >/dev/null
grep -Eq "^[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [^ ]+ daemon\.err tolvik: \[ [0-9: -]{19} \] \[ addLog \] \[ $word:" /run/messages ||
  fail "no failed store at daemon.err: $(cat /run/messages)"
! grep "$word:" /run/messages | grep -v " daemon\.err " || fail "a failed store at another priority"
! grep -q "counterStarts" /run/messages || fail "a status line without a stored count"
[[ $(cat /userpersist/counter.json 2>/dev/null || true) == "$before" ]] ||
  fail "the counter file changed: $(cat /userpersist/counter.json)"
echo "syslog priority of a failed store ($word) under $shell ok"
'
# Memory too short for a configured text never ends the service, so its
# supervisor never starts it again: under 40 MiB of address space a text of
# 16 MiB is read but cannot be copied, whether it is there from the start
# (before the count is stored) or arrives later. The start is counted once,
# and the status lines go on with the fallback.
shortage='
echo 40960 >/run/memory-limit
large() {
  { printf "{\"debugLevel\":1,\"data\":\""; head -c 16777216 /dev/zero | tr "\\0" x; printf "\"}"; } \
    >/appconfig/appconfig.json.new
  mv /appconfig/appconfig.json.new /appconfig/appconfig.json
}
for when in "from the start" later; do
  : >/run/messages
  printf "{\"counterStarts\":41}" >/userpersist/counter.json
  if [[ $when == later ]]; then echo "{\"debugLevel\":1,\"data\":\"init\"}" >/appconfig/appconfig.json; else large; fi
  initd start >/dev/null
  eventually "stored 42"
  service=$(service_pids)
  if [[ $when == later ]]; then
    eventually "grep -q \"\[ counterStarts: 42, init \]\" /run/messages"
    large
  fi
  eventually "[[ \$(grep -c \"\[ counterStarts: 42, dummy \]\" /run/messages) -ge 5 ]]"
  [[ $(service_pids) == "$service" ]] || fail "a text $when: started again: $service, now $(service_pids)"
  stored 42 || fail "a text $when: the count moved: $(cat /userpersist/counter.json)"
  initd stop >/dev/null
done
echo "a text too large for the memory left under $shell ok"
'

# The lock: an entry of a live caller is waited for, and taken once that
# caller is gone; one of a caller gone (killed), of an earlier boot, or of a
# pid used again since, is taken at once. An entry is PID.START.BOOT.
locks='
lock=/var/run/tolvik.lock
boot=$(cat /proc/sys/kernel/random/boot_id)
id_of() { echo "$1.$(cut -d" " -f22 <"/proc/$1/stat").$boot"; }
/usr/bin/sleep 1000 &
holder=$!
/usr/bin/true &
gone=$!
wait "$gone"
mkdir "$lock"
rows=(
  "$gone.1.$boot"                                      # a caller killed
  "$(id_of "$holder" | sed "s/\.[^.]*$/.earlier-boot/")" # a caller of an earlier boot
  "$holder.1.$boot"                                    # its pid used again since
  "garbage"
)
count=0
for row in "${rows[@]}"; do
  mkdir -p "$lock"
  touch "$lock/$row"
  out=$(initd start) || fail "start with a lock entry $row: $out"
  count=$((count + 1))
  eventually "stored $count"
  initd stop >/dev/null
  [[ ! -e $lock ]] || fail "the lock is left: $(ls -A "$lock")"
done
mkdir "$lock"
touch "$lock/$(id_of "$holder")"
initd start >/run/start.out &
start=$!
/usr/bin/sleep 2
[[ ! -s /run/start.out && $(supervisors) -eq 0 ]] || fail "started while a live caller held the lock"
kill "$holder"
wait "$start" || fail "start after the holder ended: $(cat /run/start.out)"
count=$((count + 1))
eventually "stored $count"
initd stop >/dev/null
[[ ! -e $lock ]] || fail "the lock is left: $(ls -A "$lock")"
# A live caller that never lets go: start gives up after 60 waits of a
# second, says why, and starts nothing.
/usr/bin/sleep 1000 &
holder=$!
mkdir "$lock"
touch "$lock/$(id_of "$holder")"
: >/run/sleeps
status=0; initd start >/dev/null 2>/run/err || status=$?
[[ $status -ne 0 ]] || fail "started while a live caller held the lock for good"
grep -q "has not ended in 60 seconds" /run/err || fail "no reason given: $(cat /run/err)"
[[ $(grep -c ":1$" /run/sleeps) -eq 60 ]] || fail "gave up after $(grep -c ":1$" /run/sleeps) waits, not 60"
[[ $(supervisors) -eq 0 ]] || fail "started while a live caller held the lock: $(service_processes)"
kill "$holder"
echo "the lock under $shell ok"
'

# The lock folder gone between its mkdir and the caller's entry (as when the
# last caller lets it go, or a purge takes it, just then), by a mkdir that
# removes what it made, once: the caller makes it again and goes on; every
# action lets it go.
vanishing='
export PATH=/vanish-bin:$PATH
[[ $shell == dash ]] || initd_line="env PATH=/vanish-bin:/test-bin:/busybox:$PATH /busybox/sh /etc/init.d/tolvik"
out=$(initd start 2>&1) || fail "start with its lock folder gone: $out"
[[ -e /run/vanished ]] || fail "the lock folder never went"
eventually "stored 1"
[[ $(supervisors) -eq 1 && ! -e /var/run/tolvik.lock ]] || fail "after start: $(service_processes) $(ls /run)"
rm /run/vanished
out=$(initd stop 2>&1) || fail "stop with its lock folder gone: $out"
[[ -e /run/vanished && -z $(service_processes) && ! -e /var/run/tolvik.lock ]] ||
  fail "after stop: $(service_processes) $(ls /run)"
echo "the lock folder gone under $shell ok"
'

# The lock folder gone between its mkdir and the caller's entry, and made
# again by another caller before this one looks: the entry's first open fails
# with ENOENT (injected by strace, which follows the caller from before it
# runs the script: its entry's name, PID.START.BOOT, is known) while the
# folder is there. The caller makes its entry again and goes on.
lock_race='
mkfifo /run/go
( read -r _ </run/go; eval "exec $initd_line start" ) >/run/start.out 2>&1 &
caller=$!
entry=/var/run/tolvik.lock/$caller.$(cut -d" " -f22 "/proc/$caller/stat").$(cat /proc/sys/kernel/random/boot_id)
strace -o /run/strace.log -e trace=openat -e signal=none -P "$entry" -e inject=openat:error=ENOENT:when=1 -p "$caller" 2>/run/strace.err &
tracer=$!
eventually "grep -Eq \"^TracerPid:\s+$tracer\$\" /proc/$caller/status"
echo >/run/go
status=0; wait "$caller" || status=$?
wait "$tracer" || fail "strace: $(cat /run/strace.err)"
[[ $status -eq 0 && $(cat /run/start.out) == "Starting tolvik" ]] ||
  fail "start whose entry could not be written once ($status): $(cat /run/start.out)"
opens=$(grep -F "openat(AT_FDCWD, \"$entry\"," /run/strace.log || true)
[[ $(wc -l <<<"$opens") -eq 2 && $(head -n 1 <<<"$opens") == *" = -1 ENOENT "*"(INJECTED)" &&
  $(tail -n 1 <<<"$opens") =~ \ =\ [0-9]+$ ]] || fail "not one injected failure of the entry, then its open: $opens"
eventually "stored 1"
[[ $(supervisors) -eq 1 ]] || fail "after start: $(service_processes)"
initd stop >/dev/null
[[ -z $(service_processes) && ! -e /var/run/tolvik.lock ]] || fail "after stop: $(service_processes) $(ls /run)"
echo "the lock folder made again by another caller under $shell ok"
'

# A service that ignores TERM (as the caller of the script may have set it):
# stop sends TERM once a second and KILL from the 10th, so that it ends all
# the same, after 11 waits of a second.
stubborn='
printf "#!/bin/sh\ntrap \"\" TERM\nexec /daemon\n" >/run/stubborn
chmod +x /run/stubborn
printf "DAEMON=/run/stubborn\n" >>/etc/default/tolvik
initd start >/dev/null
eventually "stored 1"
: >/run/sleeps
[[ $(initd stop) == "Stopping tolvik" ]] || fail "stop of a service that ignores TERM"
[[ -z $(service_processes) ]] || fail "stop left $(service_processes)"
[[ $(grep -c ":1$" /run/sleeps) -eq 11 ]] ||
  fail "stop waited $(grep -c ":1$" /run/sleeps) seconds, not 10 of TERM and 1 after KILL"
echo "a service that ignores TERM under $shell ok"
'

# The cases above, under each shell: two series of them under each, the four
# side by side.
declare -A series
first=(lifecycle piped pid_files pid_path namespaces delays together priorities)
second=(orphans session missing split locks vanishing lock_race stubborn)
for case in "${only[@]}"; do
  [[ " ${first[*]} ${second[*]} failed_store shortage " == *" $case "* ]] || { echo "FAIL: no case $case" >&2; exit 2; }
done
chosen() { [[ ${#only[@]} -eq 0 || " ${only[*]} " == *" $1 "* ]]; }
for shell in dash busybox; do
  for part in 1 2; do
    {
      if [[ $part -eq 1 ]]; then
        for case in "${first[@]}"; do
          if chosen "$case"; then run_case "$shell" "" -- "${!case}"; fi
        done
      else
        for case in "${second[@]}"; do
          if chosen "$case"; then run_case "$shell" "" -- "${!case}"; fi
        done
        # Under an emulator the limit would be the emulator's, and under
        # AddressSanitizer its shadow memory's.
        if chosen shortage && [[ ${#emulator[@]} -eq 0 ]] && ! grep -q __asan_init "$binary"; then
          run_case "$shell" "DAEMON=/short-of-memory" -- "$shortage"
        fi
        if chosen failed_store; then
          run_case "$shell" "" --remount-ro /userpersist --setenv word writeJSONErr -- "$failed_store"
          run_case "$shell" "DAEMON=/few-descriptors" --setenv word readJSONErr -- \
            'printf "{\"counterStarts\":41}" >/userpersist/counter.json'"$failed_store"
        fi
      fi
    } >"$work/$shell-$part.log" 2>&1 &
    series[$shell-$part]=$!
  done
done
failed=
for name in dash-1 dash-2 busybox-1 busybox-2; do
  wait "${series[$name]}" || failed=1
  cat "$work/$name.log"
done
[[ -z $failed ]] || exit 1
[[ ${#only[@]} -eq 0 ]] || exit 0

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

# PIDFILE elsewhere: the pid file and the lock beside it go there (the lock
# takes a stale entry there away, and goes with its last entry).
run_case dash "PIDFILE=/run/tolvik-other.pid" -- '
mkdir /run/tolvik-other.lock
touch /run/tolvik-other.lock/garbage
initd start >/dev/null
eventually "stored 1"
[[ -f /run/tolvik-other.pid && $(supervisors) -eq 1 ]] || fail "no pid file at PIDFILE: $(ls /run)"
[[ ! -e /run/tolvik-other.lock && ! -e /run/tolvik.pid && ! -e /run/tolvik.lock ]] ||
  fail "the pid file or the lock is not beside PIDFILE: $(ls /run)"
[[ $(status_of) -eq 0 ]] || fail "status with PIDFILE set: $(status_of)"
initd stop >/dev/null
[[ -z $(service_processes) && ! -e /run/tolvik-other.pid ]] || fail "stop left $(service_processes) $(ls /run)"
echo "init script with its own PIDFILE ok"
'

# Without a logger, the lines go to /dev/console (here a file of the test's)
# and nothing to syslog.
: >"$work/console"
run_case dash "" --ro-bind /dev/null /usr/bin/logger --bind "$work/console" /dev/console -- '
! dash -c "command -v logger" >/dev/null || fail "the script still finds a logger"
initd start >/dev/null
eventually "grep -qF \"[ tolvik ] [ counterStarts: 1, init ]\" /dev/console"
initd stop >/dev/null
[[ -z $(service_processes) ]] || fail "stop left $(service_processes)"
! grep -q "counterStarts" /run/messages 2>/dev/null || fail "a line reached syslog without a logger"
echo "init script without a logger ok"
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
