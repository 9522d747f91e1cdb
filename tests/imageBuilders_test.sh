#!/bin/bash
# The image builders' trees in integration/. Buildroot's own package checker
# passes every file of the external tree (integration/buildroot), having read
# every line of the files it checks, and rejects a copy with a known defect
# in each of them. The package's make file, read by make as Buildroot reads
# it, and the Yocto recipe (integration/meta-tolvik) take their source from
# this tree at this version; the options they give (with and without
# systemd: BR2_INIT_SYSTEMD, DISTRO_FEATURES) are options this project's
# CMake uses; the hash file holds the license file's hash. Each check of
# this script's own also rejects a copy made wrong.
#   imageBuilders_test.sh --source SOURCE --check-package CHECK-PACKAGE
set -euo pipefail
. "$(dirname "$0")/../scripts/options.bash"
options "--source SOURCE" "--check-package CHECK-PACKAGE" -- "$@"
source=$(realpath "$source")
buildroot=$source/integration/buildroot
recipe=$(echo "$source"/integration/meta-tolvik/recipes-*/tolvik/tolvik_*.bb)
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-image-builders.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=
fail() {
  echo "FAIL: $*"
  failed=1
}

# check TREE: Buildroot's checker over every file of TREE, from TREE as
# Buildroot runs it on an external tree (-b); its output in $work/check.out.
check() {
  local files
  mapfile -t files < <(cd "$1" && find . -type f -printf '%P\n' | sort)
  (cd "$1" && /usr/bin/python3 -B "$check_package" -b "${files[@]}") >"$work/check.out" 2>&1
}

# The tree as it is: no warning, and every line read of each file the
# checker checks (it leaves out external.desc, and external.mk beside it).
mapfile -t files < <(cd "$buildroot" && find . -type f -printf '%P\n' | sort)
expected=0
for file in "${files[@]}"; do
  case $file in
    external.desc | external.mk) ;;
    *) expected=$((expected + $(wc -l <"$buildroot/$file"))) ;;
  esac
done
status=0
check "$buildroot" || status=$?
processed=$(sed -n 's/^\([0-9]*\) lines processed$/\1/p' "$work/check.out")
warnings=$(sed -n 's/^\([0-9]*\) warnings generated$/\1/p' "$work/check.out")
echo "check-package over ${#files[@]} files (${files[*]}): exit $status, ${processed:-?} lines processed, ${warnings:-?} warnings"
[[ $status -eq 0 && $warnings == 0 && $processed == "$expected" ]] ||
  { cat "$work/check.out"; fail "check-package did not pass the external tree having read its $expected lines"; }

# A copy with one defect in each file the checker checks: each must be
# reported, and the run must fail. FILE|SED EXPRESSION|WARNING
defects=(
  'Config.in|s/^source/  source/|should not be indented'
  'package/tolvik/Config.in|s/^\tbool/    bool/|should be indented with one tab'
  'package/tolvik/tolvik.mk|s/^TOLVIK_LICENSE_FILES/TOLVIKK_LICENSE_FILES/|variable not properly prefixed'
  'package/tolvik/tolvik.hash|s/^sha256  /sha256 /|separation does not match expectation'
)
cp -a "$buildroot" "$work/bad"
for defect in "${defects[@]}"; do
  IFS='|' read -r file expression warning <<<"$defect"
  sed -i "$expression" "$work/bad/$file"
  cmp -s "$buildroot/$file" "$work/bad/$file" || continue
  fail "the defect '$expression' changed nothing in $file"
done
status=0
check "$work/bad" || status=$?
[[ $status -eq 1 ]] || fail "check-package exited $status, not 1, on the copy with defects"
for defect in "${defects[@]}"; do
  IFS='|' read -r file expression warning <<<"$defect"
  grep -q "^$file:[0-9]*: .*$warning" "$work/check.out" ||
    { cat "$work/check.out"; fail "check-package did not report '$warning' in $file"; }
done
echo "check-package on the copy with defects: exit $status, $(grep -c '^[^ ]*:[0-9]*: ' "$work/check.out") warnings"

# unused SOURCE OPTION...: the names of the OPTIONs (-DNAME=VALUE) that CMake,
# configuring the project in SOURCE with them, says the project did not use,
# one a line (none where it uses them all).
unused() {
  local tree=$1
  shift
  rm -rf "$work/build"
  cmake -S "$tree" -B "$work/build" -DCMAKE_BUILD_TYPE=MinSizeRel "$@" >"$work/cmake.out" 2>&1 ||
    { cat "$work/cmake.out" >&2; echo "(configure failed)"; return; }
  sed -n '/Manually-specified variables were not used/,/^--/{s/^    \([A-Za-z_][A-Za-z0-9_]*\)$/\1/p}' "$work/cmake.out"
}

# make_options MK [VARIABLE=VALUE...]: the package's TOLVIK_CONF_OPTS as make
# reads MK, with Buildroot's variables given; TOLVIK_SITE and TOLVIK_VERSION
# on the lines before.
make_options() {
  local mk=$1
  shift
  make -s -f - BR2_EXTERNAL_TOLVIK_PATH="$buildroot" "$@" <<EOF
include $mk
\$(info \$(realpath \$(TOLVIK_SITE)))
\$(info \$(TOLVIK_VERSION))
\$(info \$(TOLVIK_CONF_OPTS))
all: ;
EOF
}

# recipe_options BB INIT: the recipe's EXTRA_OECMAKE with DISTRO_FEATURES
# choosing INIT (systemd or sysv), its unit folder Debian's.
recipe_options() {
  local text
  text=$(sed -n '/^EXTRA_OECMAKE = "/,/[^\\]"$/p' "$1" | tr -d '\\\n' | sed 's/^EXTRA_OECMAKE = "//; s/"$//')
  local choice="\${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'systemd', 'sysv', d)}"
  [[ $text == *"$choice"* ]] || { echo "no DISTRO_FEATURES choice"; return; }
  text=${text//"$choice"/$2}
  echo "${text//\$\{systemd_system_unitdir\}//usr/lib/systemd/system}"
}

version=$(sed -n 's/^project(tolvik VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
# options_used WHAT OPTIONS: OPTIONS (words) configure this project with every
# -D name used.
options_used() {
  local what=$1 words
  read -ra words <<<"$2"
  local unused_names
  unused_names=$(unused "$source" "${words[@]}")
  echo "$what: ${words[*]}"
  [[ -z $unused_names ]] || fail "$what: options this project does not use: $unused_names"
}
for init in systemd sysv; do
  setting=()
  [[ $init == sysv ]] || setting=(BR2_INIT_SYSTEMD=y)
  mapfile -t lines < <(make_options "$buildroot/package/tolvik/tolvik.mk" "${setting[@]}")
  [[ ${lines[0]} == "$source" ]] || fail "tolvik.mk takes its source from ${lines[0]}, not $source"
  [[ ${lines[1]} == "$version" ]] || fail "tolvik.mk says version ${lines[1]}, the project $version"
  [[ ${lines[2]} == *"-DTOLVIK_INIT_SYSTEM=$init"* ]] || fail "tolvik.mk ($init): no -DTOLVIK_INIT_SYSTEM=$init"
  options_used "tolvik.mk ($init)" "${lines[2]}"
  options=$(recipe_options "$recipe" "$init")
  [[ $options == *"-DTOLVIK_INIT_SYSTEM=$init"* ]] || fail "${recipe##*/} ($init): no -DTOLVIK_INIT_SYSTEM=$init"
  options_used "${recipe##*/} ($init)" "$options"
done
[[ ${recipe##*/} == "tolvik_$version.bb" ]] || fail "the recipe ${recipe##*/} is not of version $version"

# recipe_source BB: the folder the recipe's EXTERNALSRC names, THISDIR being
# the folder of the layer's recipe.
recipe_source() {
  local relative
  relative=$(sed -n "s|^EXTERNALSRC = .*getVar('THISDIR'), '\([./]*\)'.*|\1|p" "$1")
  [[ -n $relative ]] && realpath -m "$(dirname "$recipe")/$relative"
}
[[ $(recipe_source "$recipe") == "$source" ]] ||
  fail "the recipe's EXTERNALSRC is $(recipe_source "$recipe"), not $source"
sed "s|'\.\./\.\./\.\./\.\.'|'../../..'|" "$recipe" >"$work/bad-source.bb"
[[ $(recipe_source "$work/bad-source.bb") == "$source/integration" ]] ||
  fail "a recipe source one folder short went unseen: $(recipe_source "$work/bad-source.bb")"

# The same checks must find an option the project does not have.
sed 's/^TOLVIK_CONF_OPTS = /&-DTOLVIK_NO_SUCH_OPTION=ON /' "$buildroot/package/tolvik/tolvik.mk" >"$work/bad.mk"
mapfile -t lines < <(make_options "$work/bad.mk")
# shellcheck disable=SC2086 # words
[[ $(unused "$source" ${lines[2]}) == TOLVIK_NO_SUCH_OPTION ]] ||
  fail "an option the project does not have went unseen: ${lines[2]}"
sed 's/^EXTRA_OECMAKE = "/&-DTOLVIK_NO_SUCH_OPTION=ON /' "$recipe" >"$work/bad.bb"
# shellcheck disable=SC2046 # words
[[ $(unused "$source" $(recipe_options "$work/bad.bb" sysv)) == TOLVIK_NO_SUCH_OPTION ]] ||
  fail "an option the project does not have went unseen in the recipe"

# The hash file: each license file's hash, from the package's source.
# hashes_match HASH-FILE: every line's file, in this source, has its hash.
hashes_match() {
  local kind hash file ok=0
  while read -r kind hash file; do
    [[ -z $kind || $kind == \#* ]] && continue
    [[ $kind == sha256 && $(sha256sum "$source/$file" | cut -d' ' -f1) == "$hash" ]] || ok=1
  done <"$1"
  return $ok
}
hashes_match "$buildroot/package/tolvik/tolvik.hash" ||
  fail "tolvik.hash does not hold the hash of every file it names"
sed "s/^sha256  [0-9a-f]*  /sha256  $(echo other | sha256sum | cut -d' ' -f1)  /" \
  "$buildroot/package/tolvik/tolvik.hash" >"$work/bad.hash"
! hashes_match "$work/bad.hash" || fail "a wrong hash in tolvik.hash went unseen"

[[ -z $failed ]] && echo PASS
[[ -z $failed ]]
