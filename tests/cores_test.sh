#!/bin/bash
# Which 32-bit ARM cores a build's binaries run on (docs/cores.md): each
# BINARY, started by the emulator in the sandbox with empty device folders,
# counts its first start and prints its status line on every core in
# --runs-on (the oldest its package serves among them), and on every core in
# --killed-on ends at once, killed by SIGILL (exit status 132), without a
# byte on its standard output. The emulator (qemu-arm) takes the core from
# QEMU_CPU, which this test sets for each run.
#   cores_test.sh --sandbox SANDBOX --binary BINARY... --emulator WORD...
#                 --runs-on CORE... [--killed-on CORE]...
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
killed_on=()
options "--sandbox SANDBOX" "--binary BINARY..." "--emulator WORD..." "--runs-on CORE..." \
  "[--killed-on CORE]..." -- "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-cores.XXXXXX")
runner=
trap '[[ -z $runner ]] || kill "$runner" 2>/dev/null || true; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
# qemu-arm writes a core file where the program it runs is killed.
ulimit -c 0

# What BINARY does on CORE, in $result: "runs" (its status line within a
# minute, then it is stopped), or "exit N" (it ended by itself with status
# N), with ", output" after it where it wrote to its standard output.
#   outcome CORE BINARY
outcome() {
  local core=$1 binary=$2 status tenths=0 line='\[ counterStarts: 1, dummy \]$'
  rm -rf "$work/device"
  mkdir -p "$work/device/appconfig" "$work/device/userpersist"
  # Emptied here, before the run starts: what an earlier run wrote is never
  # read as this one's.
  : >"$work/out"
  : >"$work/err"
  QEMU_CPU=$core "$sandbox" --device "$work/device" --ro-bind "$binary" /tolvik -- \
    "${emulator[@]}" /tolvik >"$work/out" 2>"$work/err" &
  runner=$!
  while kill -0 "$runner" 2>/dev/null && ! grep -q "$line" "$work/out" && ((tenths < 600)); do
    sleep 0.1
    tenths=$((tenths + 1))
  done
  if grep -q "$line" "$work/out"; then
    result=runs
  elif kill -0 "$runner" 2>/dev/null; then
    result="still no status line after a minute"
  else
    wait "$runner" && status=0 || status=$?
    result="exit $status"
    [[ ! -s $work/out ]] || result+=", output"
  fi
  kill "$runner" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  runner=
}

for program in "${binary[@]}"; do
  name=$(basename "$program")
  for core in "${runs_on[@]}"; do
    outcome "$core" "$program"
    if [[ $result == runs ]]; then
      echo "$name on $core: runs"
    else
      fail "$name on $core: $result, not running: $(head -c 300 "$work/err")"
    fi
  done
  for core in "${killed_on[@]}"; do
    outcome "$core" "$program"
    if [[ $result == "exit 132" ]]; then
      echo "$name on $core: exit 132 (SIGILL), no output"
    else
      fail "$name on $core: $result, not killed by SIGILL without output"
    fi
  done
done
((failed == 0)) || exit 1
echo "cores ok"
