#!/bin/bash
# Every system call the service makes is one that its unit's SystemCallFilter=
# lines allow (a call outside them would kill it): strace records the calls of
# the real binary in the sandbox, on its usual path and on its error paths
# (no folder to store in, an unusable counter file, no configuration), and
# systemd-analyze expands the unit's filter groups on this machine. As under
# systemd, NOTIFY_SOCKET and WATCHDOG_USEC are set, so that the calls that
# tell it the service is ready and alive are among those traced.
# A target's binary, run by a user-mode emulator (each word an --emulator
# option), is traced by the emulator itself (qemu-arm -strace, which names
# the target's calls as its kernel does: mmap2, _llseek, clock_gettime64;
# those it has no name for, by number, named from the kernel headers that
# the target's COMPILER sees):
# that a 64-bit userland's systemd, told SystemCallArchitectures=native arm,
# applies the same list to those calls is what the 32-bit ARM packages'
# unit relies on.
#   unitSyscalls_test.sh --unit UNIT-FILE --sandbox SANDBOX --binary BINARY --fastclock FASTCLOCK
#                        [--emulator WORD]... [--compiler COMPILER]
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
emulator=() compiler=
options "--unit UNIT-FILE" "--sandbox SANDBOX" "--binary BINARY" "--fastclock FASTCLOCK" \
  "[--emulator WORD]..." "[--compiler COMPILER]" -- "$@"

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
# What the list refuses, among the calls the unit takes away, of either ABI.
refused=(mount reboot setuid setuid32 setrlimit chroot init_module)
still=$(printf '%s\n' "${refused[@]}" | grep -xF -f "$work/allowed" || true)
[[ -z $still ]] || fail "the allow list admits calls that the unit refuses: $still"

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
  if [[ ${#emulator[@]} -gt 0 ]]; then
    # The fast clock reaches the emulated service alone (the emulator's
    # QEMU_SET_ENV): the sleep below lasts its second.
    "$sandbox" --device "$work/device" --fastclock-emulated "$fastclock" \
      --ro-bind "$binary" /tolvik --bind "$work" /work \
      --setenv NOTIFY_SOCKET /run/systemd/notify --setenv WATCHDOG_USEC 1000000 \
      -- /bin/bash -euo pipefail -c '
"$@" -strace -D /work/trace /tolvik >/dev/null &
service=$!
sleep 1
kill $service
wait "$service" || true
' bash "${emulator[@]}"
    # Calls the emulator cannot name, as the target's kernel names them.
    awk 'NR == FNR { name[$1] = $2; next }
      match($0, /^[0-9]+ Unknown syscall [0-9]+/) {
        n = $4; if (n in name) { print $1, name[n] "("; next } }
      { print }' "$work/numbers" "$work/trace" >"$work/named"
    mv "$work/named" "$work/trace"
    ! grep -m 3 'Unknown syscall' "$work/trace" || fail "calls without a name, for: $setup"
  else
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
  fi
  [[ -s $work/trace ]] || fail "no trace for: $setup"
  sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$work/trace" >>"$work/used"
}

: >"$work/numbers"
if [[ ${#emulator[@]} -gt 0 ]]; then
  [[ -n $compiler ]] || fail "--emulator needs --compiler, to name the calls the emulator cannot"
  "$compiler" -dM -E -include asm/unistd.h - </dev/null |
    sed -nE 's/^#define __NR_([a-z0-9_]+) \(?(__NR_SYSCALL_BASE \+ )?([0-9]+)\)?$/\3 \1/p' >"$work/numbers"
  grep -q ' clock_nanosleep_time64$' "$work/numbers" || fail "$compiler names no system calls: $(head -c 300 "$work/numbers")"
fi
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
grep -qxE '(clock_nanosleep(_time64)?|nanosleep)' "$work/used" || fail "the trace holds no sleep: $(cat "$work/used")"
denied=$(grep -vxF -f "$work/allowed" "$work/used" || true)
[[ -z $denied ]] || fail "system calls the unit would kill the service for: $denied"
echo "$(wc -l <"$work/used") system calls, all allowed: $(tr '\n' ' ' <"$work/used")"
