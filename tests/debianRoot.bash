# What the tests that run the package in a minimal Debian 12 root share
# (sourced, not run):
#   debian_root CACHE MIRROR   prints the root: Debian 12's required packages
#                              (debootstrap --variant=minbase), made once in
#                              CACHE and kept there, keyed by what makes it
#   debian_build_root CACHE MIRROR ARCH SOURCE
#                              prints a root that cross-builds SOURCE's
#                              packages for ARCH: a copy of debian_root's
#                              with ARCH added to dpkg and what SOURCE's
#                              debian/control asks to build for ARCH
#                              (profiles cross and nocheck) installed; made
#                              once in CACHE and kept, keyed by that root,
#                              ARCH and debian/control. Its apt-get knows
#                              Debian 12's main suite alone (no security
#                              suite, which carries no armel)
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

debian_build_root() {
  local cache=$1 mirror=$2 arch=$3 source=$4 base key root lock
  base=$(debian_root "$cache" "$mirror") || return 1
  # Made again where the base root, ARCH, the build dependencies or the way
  # it is made change.
  key=$({ printf '%s\n' "${base##*/}" "$arch"; cat "$source/debian/control"; declare -f debian_build_root; } |
    sha256sum | cut -c 1-16)
  root=$cache/build-$arch-$key
  exec {lock}>"$cache/lock"
  if ! flock -n "$lock"; then
    echo "waiting for another build's root in $cache" >&2
    flock "$lock"
  fi
  if [[ ! -e $root.done ]]; then
    # A root made another way, or for other build dependencies, serves no more.
    rm -rf "$cache/build-$arch-"*
    echo "making a root that cross-builds the $arch packages in $root (once; a minute or two)" >&2
    cp -a "$base" "$root.new"
    mkdir "$root.new/build"  # where a build binds its folder
    # With the network, and this machine's name servers. dpkg-shlibdeps looks
    # for the libraries that the binary links in the target's own packages.
    if ! bwrap --bind "$root.new" / --dev /dev --proc /proc --perms 1777 --tmpfs /tmp --tmpfs /run \
        --ro-bind /etc/resolv.conf /etc/resolv.conf --ro-bind "$source/debian" /source/debian \
        --unshare-pid --unshare-ipc --unshare-uts --die-with-parent \
        --clearenv --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin --setenv DEBIAN_FRONTEND noninteractive \
        -- /bin/bash -euo pipefail -c '
          dpkg --add-architecture "$0"
          apt-get -qq --error-on=any update
          apt-get -qq install -y --no-install-recommends build-essential dpkg-dev "crossbuild-essential-$0" \
            "libc6-dev:$0" "libstdc++-12-dev:$0"
          apt-get -qq build-dep -y --no-install-recommends -a "$0" -P cross,nocheck /source
          apt-get -qq clean
          rm -rf /var/lib/apt/lists/*' "$arch" >"$cache/build-$arch.log" 2>&1; then
      tail -n 20 "$cache/build-$arch.log" >&2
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
