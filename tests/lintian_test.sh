#!/bin/bash
# Debian's package checker finds no error, no warning and no lack of
# hardening in the source package, the .changes and every binary package,
# beyond what the packages' overrides allow with a reason; its other remarks
# are shown. One finding is accepted without an override: the -dbgsym
# package, which debhelper makes and which can carry no overrides, has the
# Static-Built-Using field that debhelper copies there, and the lintian of
# Debian 12 predates the field (debian/tolvik.lintian-overrides overrides it
# in tolvik). Skipped (77) where lintian is not installed.
#   lintian_test.sh --dsc DSC --changes CHANGES --deb DEB...
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--dsc DSC" "--changes CHANGES" "--deb DEB..." -- "$@"
files=("$dsc" "$changes" "${deb[@]}")

fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (scripts/setup installs it): the packages were not checked"
  exit 77
fi
for file in "${files[@]}"; do [[ -f $file ]] || fail "no $file: build the packages first"; done
# Every override says why, in a comment right above it: the overrides that
# do not, one line each.
unexplained() {  # FILE
  awk '/^#/ { reason = 1; next } /^[^[:space:]]/ && !reason { print FILENAME ":" FNR ": " $0 } { reason = 0 }' "$1"
}
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-lintian.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The reader says bad and good where it must.
printf '%s\n' '# Why.' 'tolvik: tag-a' '' 'tolvik: tag-b' >"$work/sample"
[[ $(unexplained "$work/sample") == "$work/sample:4: tolvik: tag-b" ]] ||
  fail "the override reader does not find the one override without a reason: $(unexplained "$work/sample")"
dpkg-source --no-check -x "$dsc" "$work/source" >/dev/null
for overrides in "$work"/source/debian/source/lintian-overrides "$work"/source/debian/*.lintian-overrides; do
  [[ -f $overrides ]] || continue
  report=$(unexplained "$overrides")
  [[ -z $report ]] || fail "lintian overrides without a reason: ${report//"$work/source/"/}"
done

# The findings of a report that fail the packages: every error and warning
# but the accepted one, and every lack of hardening.
accepted='W: tolvik-dbgsym: unknown-field Static-Built-Using'
findings() {  # REPORT
  grep -v '^[IN]: ' <<<"$1" | grep -vxF "$accepted" || true
  grep '^I: [^ ]* hardening-' <<<"$1" || true
}
# The reader says bad and good where it must.
sample=$(printf '%s\n' "$accepted" 'W: tolvik: unknown-field Static-Built-Using' \
  'W: tolvik-dbgsym: unknown-field Static-Built-Using-Other' 'I: tolvik: hardening-no-pie' 'N: a note')
[[ $(findings "$sample") == $'W: tolvik: unknown-field Static-Built-Using\nW: tolvik-dbgsym: unknown-field Static-Built-Using-Other\nI: tolvik: hardening-no-pie' ]] ||
  fail "the report reader does not keep all but the accepted finding: $(findings "$sample")"

status=0
report=$(lintian --fail-on error,warning --display-info "${files[@]}" 2>&1) || status=$?
# lintian says so when it runs as root, as CI does; that is not a finding.
report=$(grep -v '^running with root privileges is not recommended!$' <<<"$report" || true)
findings=$(findings "$report")
# lintian fails on the accepted warning too: then that must be why.
[[ $status -ne 0 ]] && grep -qxF "$accepted" <<<"$report" && [[ -z $findings ]] && status=0
if [[ $status -ne 0 || -n $findings ]]; then
  echo "FAIL: lintian (exit $status) on ${files[*]}:" >&2
  echo "$report" >&2
  exit 1
fi
[[ -z $report ]] || echo "$report"
echo "lintian ok: $(for file in "${files[@]}"; do basename "$file"; done | paste -sd ' ')"
