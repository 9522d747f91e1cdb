# What the tests that run the package in a minimal Debian 12 root share
# (sourced, not run):
#   debian_root CACHE MIRROR   prints the root: Debian 12's required packages
#                              (debootstrap --variant=minbase), made once in
#                              CACHE and kept there, keyed by what makes it
#   host_old_package OLD DEB OUT
#                              the package OLD for this machine in OUT: its
#                              maintainer scripts, conffiles and file list
#                              unchanged, its binary and architecture DEB's
#   later_package DEB VERSION OUT
#                              DEB as version VERSION in OUT, its files unchanged

debian_root() {
  local cache=$1 mirror=$2 key root lock
  key=$(printf '%s\n' bookworm minbase "$mirror" "$(dpkg-query -W -f='${Version}' debootstrap)" |
    sha256sum | cut -c 1-16)
  root=$cache/bookworm-minbase-$key
  mkdir -p "$cache"
  # One maker at a time; the others wait for its root.
  exec {lock}>"$cache/lock"
  if ! flock -n "$lock"; then
    echo "waiting for another test's debootstrap in $cache" >&2
    flock "$lock"
  fi
  if [[ ! -e $root.done ]]; then
    rm -rf "$root" "$root.new"
    echo "making a Debian 12 root with debootstrap in $root (once; about a minute)" >&2
    if ! debootstrap --variant=minbase bookworm "$root.new" "$mirror" >"$cache/debootstrap.log" 2>&1; then
      tail -n 20 "$cache/debootstrap.log" >&2
      exec {lock}>&-
      return 1
    fi
    mv "$root.new" "$root"
    touch "$root.done"
  fi
  exec {lock}>&-
  echo "$root"
}

host_old_package() {
  local old=$1 deb=$2 out=$3 dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-repack.XXXXXX")
  dpkg-deb -R "$old" "$dir/old"
  dpkg-deb -x "$deb" "$dir/new"
  cp "$dir/new/usr/bin/tolvik" "$dir/old/usr/bin/tolvik"
  sed -i "s/^Architecture: .*/Architecture: $(dpkg-deb -f "$deb" Architecture)/" "$dir/old/DEBIAN/control"
  sed -i "s|^[0-9a-f]*  usr/bin/tolvik\$|$(cd "$dir/old" && md5sum usr/bin/tolvik)|" "$dir/old/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -b "$dir/old" "$out" >/dev/null
  rm -rf "$dir"
}

later_package() {
  local deb=$1 version=$2 out=$3 dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvik-repack.XXXXXX")
  dpkg-deb -R "$deb" "$dir/pkg"
  sed -i "s/^Version: .*/Version: $version/" "$dir/pkg/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$dir/pkg" "$out" >/dev/null
  rm -rf "$dir"
}
