#!/bin/bash
# The service's standard output on the stream socket of the real
# systemd-journald, as systemd connects a unit's: the stream header with
# level prefixes on, and JOURNAL_STREAM naming the socket. journald cuts a
# line longer than its LineMax (48 KiB by default) into records of their own
# and reads a priority at the start of each piece, so a configured text of
# "<3>" repeated, at each of the three phases, puts one at every cut. Each
# line the service writes must be exactly one record, of the priority the
# service gave it (6 for status lines), and no record may begin anywhere but
# at the start of a console line, nor be longer than the 4096 bytes of a
# line (its "<N>" and line feed taken away), nor end inside a UTF-8 sequence (journald
# then stores it as binary, not text). The texts that reach the cut are "<3>", a
# four-byte UTF-8 character, a tab (escaped as 4 bytes) and a C1 control (escaped as
# 8), each shifted by 0 to 3 bytes so that the cut lands at every place inside a
# sequence or an escape. The same judge is first shown a long line written uncut, and
# one cut inside a UTF-8 sequence, which it must find forged.
#   journal_test.sh --sandbox SANDBOX --binary BINARY
#     --fastclock-option --fastclock|--fastclock-emulated --fastclock FASTCLOCK
#     [--emulator WORD]...
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--sandbox SANDBOX" "--binary BINARY" \
  "--fastclock-option --fastclock|--fastclock-emulated" "--fastclock FASTCLOCK" "[--emulator WORD]..." -- "$@"

journald=/lib/systemd/systemd-journald
[[ -x $journald ]] || { echo "no $journald (Debian's systemd package)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-journal.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A text of about 200 KiB as it stands in the configuration's JSON: PHASE bytes of x,
# then UNIT over and over.
#   text PHASE UNIT
text() {
  printf '%*s' "$1" '' | tr ' ' x
  UNIT=$2 LC_ALL=C awk 'BEGIN { u = ENVIRON["UNIT"]; for (n = 204800 / length(u); n > 0; n--) printf "%s", u }'
}

# Runs, in a sandbox of its own with journald, WRITER (a command line) with
# its standard output on journald's stream, as SYSLOG_IDENTIFIER tolvik, and
# leaves "PRIORITY MESSAGE-START LENGTH" for each record in $work/records.
#   journal WRITER
journal() {
  rm -rf "$work/run" "$work/records"
  mkdir -p "$work/run"
  printf '#!/bin/sh\nexec %s /tolvik\n' "${emulator[*]}" >"$work/daemon"
  chmod +x "$work/daemon"
  "$sandbox" --device "$work/device" "$fastclock_option" "$fastclock" \
    --ro-bind "$binary" /tolvik --ro-bind /sys /sys --bind "$work" /work --tmpfs /run --tmpfs /var/log \
    -- /bin/bash -euo pipefail -c '
LD_PRELOAD= '"$journald"' </dev/null >/work/journald.log 2>&1 &
until [ -S /run/systemd/journal/stdout ]; do LD_PRELOAD= sleep 0.05; done
systemd-cat -t tolvik sh -c "export JOURNAL_STREAM=\$(stat -L -c %d:%i /proc/\$\$/fd/1); $1" || true
# Whatever journald has taken is in its files once it has answered this.
LD_PRELOAD= journalctl --sync
LD_PRELOAD= journalctl -D /run/log/journal -t tolvik -o export --no-pager |
  LC_ALL=C awk -F= "/^PRIORITY=/ { p = \$2 } /^MESSAGE=/ { print p, substr(\$0, 9, 12), length(\$0) - 8 }
    /^MESSAGE\$/ { print p, \"BINARY\", 0 }" >/work/records
' bash "$1"
}

# The judge: "good", or what is wrong with $work/records for LINES console
# lines written.
judge() {
  local lines=$1
  [[ $(wc -l <"$work/records") -eq $lines ]] || { echo "$(wc -l <"$work/records") records for $lines lines"; return; }
  local odd
  odd=$(grep ' BINARY ' "$work/records" || true)
  [[ -z $odd ]] || { echo "records that are no text (cut inside a UTF-8 sequence): $odd"; return; }
  odd=$(grep -v '^[0-9] \[ ' "$work/records" || true)
  [[ -z $odd ]] || { echo "records that begin inside a line: $odd"; return; }
  odd=$(grep -v '^6 ' "$work/records" || true)
  [[ -z $odd ]] || { echo "records of another priority: $odd"; return; }
  odd=$(awk '$NF > 4092' "$work/records")
  [[ -z $odd ]] || { echo "records longer than a line of 4096 bytes leaves: $odd"; return; }
  echo good
}

mkdir -p "$work/device/appconfig" "$work/device/userpersist"

# The judge says bad: a long line written uncut, and a line cut inside a UTF-8
# sequence (the first byte of a four-byte character at its end).
text 0 '<3>' >"$work/long"
journal "printf '[ 2026-12-17 00:00:00 ] [ tolvik ] [ %s ]\n' \"\$(cat /work/long)\""
verdict=$(judge 1)
[[ $verdict != good ]] || fail "the judge took an uncut line of $(wc -c <"$work/long") bytes for one record"
echo "uncut line: $verdict" | head -c 300
echo
journal "printf '[ 2026-12-17 00:00:00 ] [ tolvik ] [ %s\\360\\237\n' \"\$(head -c 4000 /work/long)\""
verdict=$(judge 1)
[[ $verdict != good ]] || fail "the judge took a line cut inside a UTF-8 sequence for a good one"
echo "cut inside a character: $verdict" | head -c 300
echo

# The service: the banner, "Initializing counter values" and two status lines.
for unit in '<3>' $'\xf0\x9f\x98\x80' '\t' '\u0085'; do
  for phase in 0 1 2 3; do
    [[ $unit != '<3>' || $phase -lt 3 ]] || continue
    rm -f "$work/device/userpersist/counter.json"
    printf '{"debugLevel":1,"data":"%s"}' "$(text $phase "$unit")" >"$work/device/appconfig/appconfig.json"
    journal "FASTCLOCK_EXIT_AFTER=2 exec /work/daemon"
    [[ $(cat "$work/device/userpersist/counter.json") == '{"counterStarts":1}' ]] ||
      fail "$unit, phase $phase: the service did not count: $(cat "$work/journald.log")"
    verdict=$(judge 7)
    [[ $verdict == good ]] || fail "$unit, phase $phase: $verdict"
    grep -c '^6 \[ ' "$work/records" | grep -qx 7 || fail "$unit, phase $phase: not every line at priority 6"
  done
done
echo "7 records of 7 lines for each text and phase, every one at its own priority"
