#!/bin/bash
# Debian's package checker finds no error, no warning and no lack of
# hardening in the package; its other remarks are shown.
# Skipped (77) where lintian is not installed.
#   lintian_test.sh DEB
set -euo pipefail
deb=$1

if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (scripts/setup armhf installs it): the package was not checked"
  exit 77
fi
status=0
report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || status=$?
# lintian says so when it runs as root, as CI does; that is not a finding.
report=$(grep -v '^running with root privileges is not recommended!$' <<<"$report" || true)
findings=$(grep -v '^I: ' <<<"$report" || true)
findings+=$(grep '^I: [^ ]* hardening-' <<<"$report" || true)
if [[ $status -ne 0 || -n $findings ]]; then
  echo "FAIL: lintian (exit $status) on $(basename "$deb"):" >&2
  echo "$report" >&2
  exit 1
fi
[[ -z $report ]] || echo "$report"
echo "lintian ok: $(basename "$deb")"
