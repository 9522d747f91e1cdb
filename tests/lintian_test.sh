#!/bin/bash
# Debian's package checker finds no error and no warning in the package.
# Skipped (77) where lintian is not installed.
#   lintian_test.sh DEB
set -euo pipefail
deb=$1

if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (scripts/setup armhf installs it): the package was not checked"
  exit 77
fi
status=0
report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
# lintian says so when it runs as root, as CI does; that is not a finding.
report=$(grep -v '^running with root privileges is not recommended!$' <<<"$report" || true)
if [[ $status -ne 0 || -n $report ]]; then
  echo "FAIL: lintian (exit $status) on $(basename "$deb"):" >&2
  echo "$report" >&2
  exit 1
fi
echo "lintian ok: $(basename "$deb")"
