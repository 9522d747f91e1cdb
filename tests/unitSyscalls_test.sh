#!/bin/bash
# Every system call the service makes is one that its unit's SystemCallFilter=
# lines allow (a call outside them would kill it): strace records the calls of
# the real binary in the sandbox, on its usual path and on its error paths
# (no folder to store in, an unusable counter file, no configuration), and
# systemd-analyze expands the unit's filter groups on this machine. As under
# systemd, NOTIFY_SOCKET and WATCHDOG_USEC are set, so that the calls that
# tell it the service is ready and alive are among those traced.
#   unitSyscalls_test.sh --unit UNIT-FILE --sandbox SANDBOX --binary BINARY --fastclock FASTCLOCK
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--unit UNIT-FILE" "--sandbox SANDBOX" "--binary BINARY" "--fastclock FASTCLOCK" -- "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-syscalls.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The names in a filter item: a group (@name) expanded, groups within it too.
expand() {
  if [[ $1 != @* ]]; then
    echo "$1"
    return
  fi
  local words word
  mapfile -t words < <(systemd-analyze syscall-filter "$1" </dev/null |
    sed -n '2,$s/^ *\([@a-z0-9_-][@a-z0-9_-]*\)$/\1/p')
  [[ ${#words[@]} -gt 0 ]] || fail "systemd-analyze knows no group $1"
  for word in "${words[@]}"; do expand "$word"; done
}

# The allow list as systemd builds it: the first line sets it, a line
# beginning with ~ takes names away, any other adds them.
: >"$work/allowed"
mapfile -t filters < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[[ ${#filters[@]} -gt 0 && ${filters[0]} != "~"* ]] || fail "the unit has no allow list: ${filters[*]}"
for filter in "${filters[@]}"; do
  names=()
  for item in ${filter#\~}; do mapfile -t -O "${#names[@]}" names < <(expand "$item"); done
  if [[ $filter == "~"* ]]; then
    grep -vxF -f <(printf '%s\n' "${names[@]}") "$work/allowed" >"$work/next" || true
  else
    sort -u "$work/allowed" <(printf '%s\n' "${names[@]}") >"$work/next"
  fi
  mv "$work/next" "$work/allowed"
done
[[ $(wc -l <"$work/allowed") -gt 100 ]] || fail "the allow list is implausibly short"

# Runs the service under strace for a second in the sandbox, with the device
# folders that SETUP prepares in $work/device (a folder it removes is not
# there), and adds the names of its calls to $work/used.
#   traced_run SETUP
traced_run() {
  local setup=$1
  shift
  rm -rf "$work/device" "$work/trace"
  mkdir -p "$work/device/appconfig" "$work/device/userpersist"
  (cd "$work/device" && eval "$setup")
  "$sandbox" --device "$work/device" --fastclock "$fastclock" \
    --ro-bind "$binary" /tolvik --bind "$work" /work \
    --setenv NOTIFY_SOCKET /run/systemd/notify --setenv WATCHDOG_USEC 1000000 \
    -- /bin/bash -euo pipefail -c '
# The fast clock for the service alone: the sleep below lasts its second.
preload=$LD_PRELOAD
unset LD_PRELOAD
strace -f -qq -o /work/trace -E LD_PRELOAD="$preload" /tolvik >/dev/null &
tracer=$!
sleep 1
service=$(cat "/proc/$tracer/task/$tracer/children")
kill $service
wait "$tracer" || true
'
  [[ -s $work/trace ]] || fail "no trace for: $setup"
  sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$work/trace" >>"$work/used"
}

: >"$work/used"
# A stored count, and the configuration.
traced_run 'echo "{\"debugLevel\":1,\"data\":\"x\"}" >appconfig/appconfig.json
  printf "{\"counterStarts\":41}" >userpersist/counter.json'
# No /userpersist: every store fails, and is tried again.
traced_run 'rmdir userpersist'
# A counter file not owned by the service's user: it keeps its owner and group.
traced_run 'printf "{\"counterStarts\":41}" >userpersist/counter.json
  chown 1000:1000 userpersist/counter.json'
grep -qE '^[0-9]+ +fchown(32)?\(' "$work/trace" || fail "the counter file's owner was not kept"
# An unusable counter file, no configuration.
traced_run 'printf "not json" >userpersist/counter.json'

sort -u -o "$work/used" "$work/used"
grep -qx sendto "$work/used" || fail "the trace holds no message to the notification socket: $(cat "$work/used")"
grep -qx clock_nanosleep "$work/used" || grep -qx nanosleep "$work/used" || fail "the trace holds no sleep: $(cat "$work/used")"
denied=$(grep -vxF -f "$work/allowed" "$work/used" || true)
[[ -z $denied ]] || fail "system calls the unit would kill the service for: $denied"
echo "$(wc -l <"$work/used") system calls, all allowed: $(tr '\n' ' ' <"$work/used")"
