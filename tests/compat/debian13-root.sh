#!/usr/bin/env bash
# The Debian 13 ("trixie") system of the compat stage: a root folder with
# Firebird 4.0's server, utilities and client, and what the module's CMake
# project builds with.
#
#   debian13-root.sh ROOT
#
# Makes ROOT with debootstrap (minbase) from the Debian mirror of this
# machine's own apt sources (KELM_DEBIAN_MIRROR overrides it), then installs
# the packages inside it. A ROOT made by this same script less than
# KELM_COMPAT_ROOT_DAYS days ago (default 7) is reused as it is. A new ROOT
# is made beside the old one and takes its place only when complete. Needs
# root (debootstrap, chroot, mount); the mounts it makes for the package
# installation live in a mount namespace of its own and end with it.
set -euo pipefail

fail() { echo "debian13-root.sh: $*" >&2; exit 1; }

[ $# -eq 1 ] || fail "usage: $0 ROOT"
root=$(realpath -m "$1")
script=$(realpath "$0")
max_days=${KELM_COMPAT_ROOT_DAYS:-7}
suite=trixie
packages=(firebird4.0-server firebird4.0-utils libfbclient2 firebird-dev
          cmake ninja-build g++ binutils pkg-config libgtest-dev libc-ares-dev)

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mount)"

# What this script makes: its own text and the packages named in it.
recipe=$(sha256sum "$script" | cut -d' ' -f1)
stamp=$root/.kelm-root

fresh() {
  [ -f "$stamp" ] || return 1
  [ "$(sed -n 1p "$stamp")" = "$recipe" ] || return 1
  local made; made=$(sed -n 2p "$stamp")
  [ $(( $(date +%s) - made )) -lt $(( max_days * 86400 )) ]
}

# The Debian mirror that this machine's apt sources name for its own suite.
mirror() {
  if [ -n "${KELM_DEBIAN_MIRROR:-}" ]; then echo "$KELM_DEBIAN_MIRROR"; return; fi
  local codename; codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || fail "no VERSION_CODENAME in /etc/os-release; set KELM_DEBIAN_MIRROR"
  local found
  found=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v suite="$codename" '
    BEGIN { RS = ""; FS = "\n" }
    {
      uris = ""; ok = 0; deb = 0
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^Types:/ && $i ~ /[[:space:]]deb([[:space:]]|$)/) deb = 1
        if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[[:space:]]*/, "", uris) }
        if ($i ~ /^Suites:/) { n = split($i, s, /[[:space:]]+/); for (j = 2; j <= n; j++) if (s[j] == suite) ok = 1 }
      }
      if (deb && ok && uris != "") { split(uris, u, /[[:space:]]+/); print u[1]; exit }
    }')
  if [ -z "$found" ]; then
    found=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk -v suite="$codename" '
      $1 == "deb" {
        for (i = 2; i < NF; i++) if ($i ~ /^[a-z+]+:\/\//) { if ($(i + 1) == suite) { print $i; exit } break }
      }')
  fi
  [ -n "$found" ] || fail "no Debian mirror for $codename in the apt sources; set KELM_DEBIAN_MIRROR"
  echo "${found%/}"
}

# Folders mounted somewhere under Folder (none may be, before it is removed).
mounts_under() {
  awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo
}

remove_tree() { # FOLDER
  [ -e "$1" ] || return 0
  [ -z "$(mounts_under "$1")" ] || fail "$1 has folders mounted in it: $(mounts_under "$1" | tr '\n' ' ')"
  rm -rf --one-file-system "$1"
}

if fresh; then
  echo "Debian 13 root: reusing $root (made $(date -d @"$(sed -n 2p "$stamp")" '+%F %T'))"
  exit 0
fi

url=$(mirror)
new=$root.new
remove_tree "$new"
mkdir -p "$(dirname "$root")"
start=$(date +%s)
echo "Debian 13 root: debootstrap $suite from $url into $new"
debootstrap --variant=minbase "$suite" "$new" "$url" > "$root.debootstrap.log" 2>&1 ||
  { tail -n 30 "$root.debootstrap.log" >&2; fail "debootstrap failed (log: $root.debootstrap.log)"; }

# No package may start a service in the root.
printf '#!/bin/sh\nexit 101\n' > "$new/usr/sbin/policy-rc.d"
chmod 755 "$new/usr/sbin/policy-rc.d"
cp /etc/hosts "$new/etc/hosts"
cp -L /etc/resolv.conf "$new/etc/resolv.conf" 2>/dev/null || true

echo "Debian 13 root: installing ${packages[*]}"
# In a mount namespace of its own: /proc and /dev for the packages' scripts,
# gone with it whatever happens.
unshare --mount --propagation private bash -euo pipefail -c '
  new=$1; shift
  trap "umount \"$new/dev\" 2>/dev/null; umount \"$new/proc\" 2>/dev/null" EXIT
  mount -t proc proc "$new/proc"
  mount --bind /dev "$new/dev"
  chroot "$new" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "$@"
  chroot "$new" apt-get clean
' install-root "$new" "${packages[@]}" > "$root.apt.log" 2>&1 ||
  { tail -n 30 "$root.apt.log" >&2; fail "installing the packages failed (log: $root.apt.log)"; }

printf '%s\n%s\n' "$recipe" "$(date +%s)" > "$new/.kelm-root"
remove_tree "$root"
mv "$new" "$root"
echo "Debian 13 root: made $root in $(( $(date +%s) - start )) s ($(du -s --one-file-system -m "$root" | cut -f1) MB)"
