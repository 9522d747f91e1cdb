#!/bin/bash
# The init script starts the service, reports it, starts it again when it
# ends, and stops it; run in the sandbox with a device folder of its own.
#   initScript_test.sh SANDBOX INIT-SCRIPT BINARY FASTCLOCK PRELOAD-VARIABLE PRELOAD-PREFIX [EMULATOR...]
set -euo pipefail
sandbox=$1 script=$2 binary=$3 fastclock=$4 preload_variable=$5 preload_prefix=$6
shift 6
emulator=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-init.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/appconfig" "$work/userpersist"
echo '{"debugLevel":1,"data":"init"}' >"$work/appconfig/appconfig.json"

# The daemon the script runs: the service with shortened sleeps.
printf '#!/bin/sh\nexport %s=%s/fastclock.so\nexec %s /tolvik\n' \
  "$preload_variable" "$preload_prefix" "${emulator[*]}" >"$work/daemon"
chmod +x "$work/daemon"
printf 'DAEMON=/daemon\nRESTART_DELAY=0.1\n' >"$work/defaults"

"$sandbox" --unshare-pid \
  --bind "$work/appconfig" /appconfig --bind "$work/userpersist" /userpersist \
  --ro-bind "$binary" /tolvik --ro-bind "$fastclock" /fastclock.so --ro-bind "$work/daemon" /daemon \
  --tmpfs /etc/init.d --ro-bind "$script" /etc/init.d/tolvik \
  --tmpfs /etc/default --ro-bind "$work/defaults" /etc/default/tolvik --tmpfs /var/run \
  -- /bin/bash -euo pipefail -c '
fail() { echo "FAIL: $*" >&2; exit 1; }
eventually() {  # up to 10 s
  for _ in $(seq 200); do eval "$1" && return 0; sleep 0.05; done
  fail "never: $1"
}
stored() { [[ $(cat /userpersist/counter.json 2>/dev/null) == "{\"counterStarts\":$1}" ]]; }
# The processes whose command line ends in /tolvik: the service, emulated or not.
service_pids() {
  for p in /proc/[0-9]*; do
    [[ $(tr "\0" "\n" <"$p/cmdline" 2>/dev/null | tail -n 1) == /tolvik ]] && echo "${p#/proc/}"
  done
  true
}

status=0; /etc/init.d/tolvik status >/dev/null || status=$?
[[ $status -eq 3 ]] || fail "status before start: $status"

/etc/init.d/tolvik start
eventually "stored 1"
/etc/init.d/tolvik status | grep -q "is running" || fail "status after start"
/etc/init.d/tolvik start | grep -q "already running" || fail "second start"

kill -9 $(service_pids)
eventually "stored 2"

/etc/init.d/tolvik stop
status=0; /etc/init.d/tolvik status >/dev/null || status=$?
[[ $status -eq 3 ]] || fail "status after stop: $status"
eventually "[[ -z \$(service_pids) ]]"
[[ ! -e /var/run/tolvik.pid ]] || fail "pid file left behind"
echo "init script ok"
'
