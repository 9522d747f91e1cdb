#!/bin/bash
# The service still works under every confinement setting of its systemd unit:
# systemd-run starts the binary with the unit's [Service] lines (all but how it
# is started, restarted and logged) in a root of its own that holds this
# machine's /usr and /etc and fresh device folders. A setting too tight ends
# it (a system call outside the filter kills it) or keeps it from counting.
# Needs systemd as PID 1 and root; skipped (77) otherwise.
#   unitConfinement_test.sh --unit UNIT-FILE --binary BINARY --work-parent DIR
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--unit UNIT-FILE" "--binary BINARY" "--work-parent DIR" -- "$@"
parent=$work_parent

if [[ ! -d /run/systemd/system ]]; then
  echo "systemd is not running on this machine (PID 1 is $(cat /proc/1/comm)): skipped;" \
    "the booted device runs the packaged unit itself"
  exit 77
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "needs root, to start a system unit: skipped"
  exit 77
fi

properties=()
section=
while IFS= read -r line; do
  case $line in
    "" | "#"*) continue ;;
    "["*) section=$line; continue ;;
  esac
  [[ $section == "[Service]" ]] || continue
  case ${line%%=*} in
    ExecStart | Restart | RestartSec | StandardOutput | StandardError) ;;
    *) properties+=(--property="$line") ;;
  esac
done <"$unit"
[[ ${#properties[@]} -gt 10 ]] || { echo "FAIL: too few settings read from $unit: ${properties[*]}" >&2; exit 1; }

# Outside /tmp and /home, which the unit hides.
mkdir -p "$parent"
work=$(mktemp -d "$parent/tolvik-unit.XXXXXX")
name=tolvik-confinement-$$.service
trap 'systemctl stop "$name" 2>/dev/null || true; systemctl reset-failed "$name" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  systemctl status --no-pager "$name" >&2 || true
  cat "$work/out" >&2 || true
  exit 1
}

root=$work/root
mkdir -p "$root"/{usr,etc,appconfig,userpersist,proc,dev,sys,tmp,run,var/tmp} "$work"/{appconfig,userpersist}
for dir in bin sbin lib lib64; do ln -s "usr/$dir" "$root/$dir"; done
touch "$root/tolvik"
echo '{"debugLevel":1,"data":"unit"}' >"$work/appconfig/appconfig.json"
printf '{"counterStarts":41}' >"$work/userpersist/counter.json"
chmod 0644 "$work/userpersist/counter.json"
: >"$work/out"

systemd-run --quiet --unit="$name" "${properties[@]}" \
  --property=RootDirectory="$root" --property=MountAPIVFS=yes \
  --property=BindReadOnlyPaths="/usr /etc $binary:/tolvik $work/appconfig:/appconfig" \
  --property=BindPaths="$work/userpersist:/userpersist" \
  --property=StandardOutput="file:$work/out" --property=StandardError="file:$work/out" \
  /tolvik

lines() { grep -c '\[ tolvik \] \[ counterStarts: 42, unit \]' "$work/out" || true; }
for _ in $(seq 100); do
  [[ $(lines) -ge 3 ]] && break
  systemctl --quiet is-active "$name" || fail "the service ended"
  sleep 0.1
done
[[ $(lines) -ge 3 ]] || fail "fewer than 3 status lines in 10 s"

pid=$(systemctl show -p MainPID --value "$name")
status=$(cat "/proc/$pid/status")
grep -Eq '^CapBnd:\s+0+$' <<<"$status" || fail "capabilities left: $(grep ^CapBnd <<<"$status")"
grep -Eq '^NoNewPrivs:\s+1$' <<<"$status" || fail "may gain privileges"
grep -Eq '^Seccomp:\s+2$' <<<"$status" || fail "no system call filter"
systemctl --quiet is-active "$name" || fail "the service ended"

[[ $(cat "$work/userpersist/counter.json") == '{"counterStarts":42}' ]] || fail "counter file: $(cat "$work/userpersist/counter.json")"
[[ $(stat -c %a "$work/userpersist/counter.json") == 644 ]] || fail "counter file mode $(stat -c %a "$work/userpersist/counter.json")"
echo "the service works under the unit's confinement"
