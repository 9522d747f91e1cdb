#!/bin/bash
# Every relative link in the README and in docs/ (Markdown's [text](target))
# leads to a file or folder of the repository in SOURCE; links with a scheme
# (https:, mailto:) are not followed, and a #fragment is not checked. The
# reader is shown to find a broken link first.
#   links_test.sh --source SOURCE
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--source SOURCE" -- "$@"

fail() { echo "FAIL: $*" >&2; exit 1; }
# The relative links of FILE that lead nowhere in ROOT, one "FILE: TARGET" a
# line; the target is taken from the file's own folder.
broken() {  # ROOT FILE
  local root=$1 file=$2 target path
  grep -oE '\]\([^)[:space:]]+\)' "$file" | sed 's/^](//; s/)$//' | while IFS= read -r target; do
    [[ $target =~ ^[a-zA-Z][a-zA-Z0-9+.-]*: || $target == \#* ]] && continue
    path=${target%%#*}
    path=$(realpath -m "$(dirname "$file")/$path")
    [[ $path == "$root" || $path == "$root"/* ]] && [[ -e $path ]] || echo "${file#"$root"/}: $target"
  done
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-links.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/docs"
touch "$work/repo/here.md" "$work/outside.md"
printf '%s\n' '[ok](../here.md) [web](https://example.com/x) [anchor](#top) [fragment](../here.md#a)' \
  '[gone](../missing.md) [outside](../../outside.md)' >"$work/repo/docs/sample.md"
[[ $(broken "$work/repo" "$work/repo/docs/sample.md") == $'docs/sample.md: ../missing.md\ndocs/sample.md: ../../outside.md' ]] ||
  fail "the link reader does not find exactly the two broken links: $(broken "$work/repo" "$work/repo/docs/sample.md")"

root=$(realpath "$source")
files=("$root/README.md" "$root"/docs/*.md)
[[ -f ${files[1]} ]] || fail "no docs/*.md in $root"
report=$(for file in "${files[@]}"; do broken "$root" "$file"; done)
[[ -z $report ]] || fail "links that lead nowhere:
$report"
count=$(cat "${files[@]}" | grep -oE '\]\([^)[:space:]]+\)' | grep -cvE '\]\(([a-zA-Z][a-zA-Z0-9+.-]*:|#)')
echo "links ok: $count relative links in ${#files[@]} files"
