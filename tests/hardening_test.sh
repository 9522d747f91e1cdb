#!/bin/bash
# The packaged service binary is built with Debian's hardening. Debian's
# hardening-check finds it position independent, with stack protection,
# fortified functions, read-only relocations and immediate binding. Stack
# clash protection it cannot see outside x86, so the disassembly is read
# instead: every function that moves the stack pointer by a page or more at
# once must first probe each page below it. That reader is shown to tell a
# probed frame from an unprobed one, compiled here with COMPILER.
# Where the binary has no call that fortify could check (every buffer of a
# size unknown to the compiler or proven in bounds), hardening-check says "only
# unprotected functions found": then the compiler's command for the service's
# main.cpp in the package's BUILD-LOG (dh builds with CMake's verbose
# makefiles) must hold -D_FORTIFY_SOURCE, and a probe compiled here with it
# must come out fortified.
#   hardening_test.sh --deb DEB --installed-binary PATH --objdump OBJDUMP
#                     --compiler COMPILER --build-log BUILD-LOG
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--deb DEB" "--installed-binary PATH" "--objdump OBJDUMP" "--compiler COMPILER" \
  "--build-log BUILD-LOG" -- "$@"
bin_path=$installed_binary

fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v hardening-check >/dev/null; then
  echo "hardening-check is not installed (devscripts; scripts/setup installs it): not checked"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-hardening.XXXXXX")
trap 'rm -rf "$work"' EXIT

dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$bin_path" >"$work/tolvik"
binary=$work/tolvik

# Disassembly of the code of an object. 32-bit ARM code is Thumb-2 where the
# compiler makes Thumb-2 by default (armhf), ARM code otherwise (armel): the
# compiler says which, since a stripped binary keeps no symbols that would.
mode=()
"$compiler" -dM -E - </dev/null | grep -q '^#define __thumb2__ ' && mode=(-M force-thumb)
disassemble() {  # OBJECT
  "$objdump" -d --no-show-raw-insn -j .text "${mode[@]}" "$1"
}
# The instructions that move the stack pointer down by a page or more at once
# with no probe of the pages below it, one line each. ARM (GCC): the pages are
# probed through ip (str rN, [ip, ...]) after the function's entry (push) and
# before sub sp, sp, #N. x86_64: sub $N,%rsp is followed by or $0x0,(%rsp).
unprobed_frames() {  # OBJECT
  disassemble "$1" | awk -F'\t' '
    function hex(text,   i, n) {
      n = 0
      for (i = 1; i <= length(text); i++) n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
      return n
    }
    pending != "" { if ($2 !~ /^or[lq]? +\$0x0,\(%rsp\)$/) print pending; pending = "" }
    $2 ~ /^(push|push\.w|stmdb)$/ { probed = 0 }
    $2 ~ /^str(\.w)?$/ && $3 ~ /, \[ip[],]/ { probed = 1 }
    $2 ~ /^sub(\.w)?$/ && $3 ~ /^sp, sp, #[0-9]+$/ && substr($3, 10) + 0 >= 4096 && !probed { print }
    $2 ~ /^sub +\$0x[0-9a-f]+,%rsp$/ {
      n = $2; sub(/^sub +\$0x/, "", n); sub(/,.*$/, "", n)
      if (length(n) < 16 && hex(n) >= 4096) pending = $0  # 16 digits: a negative number
    }'
}
# How many instructions move the stack pointer down by a page or more.
page_frames() {  # OBJECT
  disassemble "$1" | awk -F'\t' '
    $2 ~ /^sub(\.w)?$/ && $3 ~ /^sp, sp, #[0-9]+$/ && substr($3, 10) + 0 >= 4096 { n++ }
    $2 ~ /^sub +\$0x[0-9a-f]+,%rsp$/ { x = $2; gsub(/^sub +\$0x|,.*$/, "", x); if (length(x) >= 4 && length(x) < 16) n++ }
    END { print n + 0 }'
}

# The reader says bad and good where it must.
cat >"$work/frame.c" <<'SRC'
#include <unistd.h>
int lastByte(int fd) {
  char buffer[20000];
  ssize_t length = read(fd, buffer, sizeof buffer);
  return length > 0 ? buffer[length - 1] : 0;
}
SRC
"$compiler" -Os -fno-stack-protector -fno-stack-clash-protection -c "$work/frame.c" -o "$work/unprobed.o"
"$compiler" -Os -fno-stack-protector -fstack-clash-protection -c "$work/frame.c" -o "$work/probed.o"
[[ -n $(unprobed_frames "$work/unprobed.o") ]] ||
  fail "the disassembly reader finds no unprobed frame in a 20000-byte frame built without -fstack-clash-protection"
report=$(unprobed_frames "$work/probed.o")
[[ -z $report ]] || fail "the disassembly reader finds unprobed frames built with -fstack-clash-protection: $report"

report=$(hardening-check --nocfprotection "$binary" 2>&1) || true
echo "$report"
check() {  # LABEL ACCEPTED-REGEX
  local line
  line=$(grep -E "^ $1: " <<<"$report" || true)
  [[ $line =~ ^\ $1:\ ($2) ]] || fail "hardening-check: ${line:-no line '$1'}"
}
check "Position Independent Executable" "yes"
check "Stack protected" "yes"
check "Read-only relocations" "yes"
check "Immediate binding" "yes"
# Fortify replaces a call only where the compiler knows the buffer's size but
# cannot prove the call within it.
if ! grep -qE "^ Fortify Source functions: (yes|unknown, no protectable libc functions used)" <<<"$report"; then
  grep -q "^ Fortify Source functions: no, only unprotected functions found" <<<"$report" ||
    fail "hardening-check: $(grep '^ Fortify' <<<"$report")"
  command=$(grep -E -- ' -o [^ ]*main\.cpp\.o -c [^ ]*/service/main\.cpp$' "$build_log") ||
    fail "no compiler command for service/main.cpp in $build_log"
  fortify=$(grep -oE -- ' -D_FORTIFY_SOURCE=[1-3]( |$)' <<<"$command" | tail -n 1 | tr -d ' ') ||
    fail "the service is not compiled with _FORTIFY_SOURCE: $command"
  fortify=${fortify#-D}
  printf '%s\n' '#include <unistd.h>' 'int probe(int fd, unsigned n) { char b[8]; return read(fd, b, n); }' \
    >"$work/fortify.c"
  "$compiler" -O2 -D"$fortify" -c "$work/fortify.c" -o "$work/fortify.o"
  nm "$work/fortify.o" | grep -q ' U __read_chk$' ||
    fail "a probe compiled with -D$fortify is not fortified by $compiler"
  echo "fortify: compiled with -D$fortify, which fortifies a probe here; no call of the service's needs a check"
fi

report=$(unprobed_frames "$binary")
[[ -z $report ]] || fail "stack frames of a page or more without probes (no -fstack-clash-protection?):
$report"
echo "stack clash: $(page_frames "$binary") moves of the stack pointer by a page or more, each after probes"
echo "hardening ok"
