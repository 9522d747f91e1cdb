#!/bin/bash
# The sandbox's words for the device and the fast clock, seen from inside:
# - --device DIR binds DIR/appconfig and DIR/userpersist writable, each only
#   where it exists; --device-ro binds /userpersist read-only;
# - --scratch-device binds fresh empty folders, marks the sandbox, and
#   removes them when the command ends;
# - --fastclock LIB binds LIB at /fastclock.so and preloads it;
#   --fastclock-emulated puts the preload into the emulator's environment only.
#   sandbox_test.sh --sandbox SANDBOX --fastclock FASTCLOCK
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--sandbox SANDBOX" "--fastclock FASTCLOCK" -- "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-sandbox.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/device/appconfig" "$work/device/userpersist" "$work/half/appconfig"
echo config >"$work/device/appconfig/appconfig.json"

# --device: both folders, writable; what is written inside lands in DIR.
"$sandbox" --device "$work/device" -- /bin/sh -c \
  'cat /appconfig/appconfig.json && echo count >/userpersist/counter.json' >"$work/out" ||
  fail "--device: the sandbox failed"
[[ $(cat "$work/out") == config ]] || fail "--device: /appconfig holds $(cat "$work/out")"
[[ $(cat "$work/device/userpersist/counter.json") == count ]] || fail "--device: /userpersist not written through"

# --device-ro: /userpersist cannot be written.
rm "$work/device/userpersist/counter.json"
if "$sandbox" --device-ro "$work/device" -- /bin/sh -c 'echo x >/userpersist/counter.json' 2>/dev/null; then
  fail "--device-ro: /userpersist was writable"
fi
[[ ! -e $work/device/userpersist/counter.json ]] || fail "--device-ro: a file reached the device folder"

# A folder that DIR lacks is not there.
"$sandbox" --device "$work/half" -- /bin/sh -c '[ -d /appconfig ] && [ ! -e /userpersist ]' ||
  fail "--device: a missing userpersist folder was made up"

# --scratch-device: empty, marked, and gone afterwards.
mkdir "$work/tmp"
TMPDIR=$work/tmp "$sandbox" --scratch-device -- /bin/sh -c \
  '[ -z "$(ls -A /appconfig)" ] && [ -z "$(ls -A /userpersist)" ] && [ "$TOLVIK_SCRATCH_DEVICE" = 1 ] &&
   touch /appconfig/x /userpersist/x' || fail "--scratch-device: not empty, not marked or not writable"
[[ -z $(ls -A "$work/tmp") ]] || fail "--scratch-device: left behind: $(ls -A "$work/tmp")"

# --fastclock and --fastclock-emulated: the library at /fastclock.so, and the
# preload in LD_PRELOAD or in the emulator's QEMU_SET_ENV alone.
preload() {  # OPTION
  "$sandbox" "$1" "$fastclock" -- /bin/sh -c \
    '[ "$(cksum </fastclock.so)" = "$0" ] && echo "${LD_PRELOAD-unset} ${QEMU_SET_ENV-unset}"' \
    "$(cksum <"$fastclock")"
}
[[ $(preload --fastclock) == '/fastclock.so unset' ]] || fail "--fastclock: $(preload --fastclock)"
[[ $(preload --fastclock-emulated) == 'unset LD_PRELOAD=/fastclock.so' ]] ||
  fail "--fastclock-emulated: $(preload --fastclock-emulated)"
# --unit: root alone mapped, no capabilities, no_new_privs; another owner's
# file shows as 65534 and cannot be given away; without it, all of that is not so.
touch "$work/device/userpersist/theirs" && chown 1000:1000 "$work/device/userpersist/theirs"
confinement() {  # [--unit]
  "$sandbox" --device "$work/device" "$@" -- /bin/sh -c \
    'grep -E "^(CapEff|NoNewPrivs):" /proc/self/status | tr -s "\t" " " | tr "\n" " "
     stat -c "%u:%g" /userpersist/theirs
     cat /userpersist/theirs >/dev/null && chown 0:0 /userpersist/theirs 2>/dev/null && echo given || echo kept'
}
unit=$(confinement --unit)
[[ $unit == $'CapEff: 0000000000000000 NoNewPrivs: 1 65534:65534\nkept' ]] || fail "--unit: $unit"
plain=$(confinement)
[[ $plain == *"NoNewPrivs: 1 1000:1000"*given ]] || fail "without --unit: $plain"
[[ $plain != *"CapEff: 0000000000000000"* ]] || fail "without --unit: no capabilities"

echo "device, read-only device, scratch device, both fast-clock words and --unit as described"
