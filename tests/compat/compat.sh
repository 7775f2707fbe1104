#!/usr/bin/env bash
# The compat stage of scripts/test.sh: the module's end-to-end tests between
# the Firebird clients and servers of Debian 12 (3.0) and Debian 13 (4.0).
#
#   compat.sh HOST_BUILD COMPAT_DIR
#
# HOST_BUILD is this machine's normal build (Debian 12: the 3.0 client).
# COMPAT_DIR holds the Debian 13 root (debian13/, made or reused by
# debian13-root.sh), the module built inside it with Debian 13's compiler
# and 4.0 client (debian13-build/) and each pair's logs (logs/). The pairs,
# each run by run-pair.sh:
#   3.0 client, 3.0 server   HOST_BUILD against this machine's server
#   3.0 client, 4.0 server   HOST_BUILD against the server of the root
#   4.0 client, 4.0 server   the root's build, inside the root, against its server
#   4.0 client, 3.0 server   the root's build, inside the root, against this
#                            machine's server (this machine's / is mounted
#                            read-only at /host in the root, the server runs
#                            with chroot into it)
# The host's /tmp is mounted at the root's /tmp, so that the servers' folders
# and databases have the same paths in both systems; the source tree and the
# build folders are mounted at their own paths. Every mount is made in a
# mount namespace of this script's own, undone at its end, and gone with the
# namespace whatever happens. The servers are the tests' own, stopped by
# them. Exits non-zero when any pair failed.
set -euo pipefail

fail() { echo "compat.sh: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
jobs=${KELM_JOBS:-$(nproc)}

if [ "${1:-}" != --in-namespace ]; then
  [ $# -eq 2 ] || fail "usage: $0 HOST_BUILD COMPAT_DIR"
  [ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mount)"
  mkdir -p "$2"
  bash "$here/debian13-root.sh" "$2/debian13"
  exec unshare --mount --propagation private bash "$0" --in-namespace "$(realpath "$1")" "$(realpath "$2")"
fi
shift
host_build=$1 compat=$2
root=$compat/debian13
root_build=$compat/debian13-build
logs=$compat/logs

# The mounts, most recent first, for undoing them.
mounted=()
unmount_all() {
  local target
  for target in "${mounted[@]}"; do
    umount -R "$target" 2>/dev/null || umount -R -l "$target" 2>/dev/null || echo "compat.sh: could not unmount $target" >&2
  done
  mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT TERM

mount_at() { # TARGET MOUNT-ARGS...
  local target=$1; shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted=("$target" "${mounted[@]}")
}

# Folders of this machine that the root sees at their own paths: the source
# tree and COMPAT_DIR (the root's build and the logs), which may lie on
# another file system, inside the source tree or not.
shared=("$src" "$compat")

cp /etc/hosts "$root/etc/hosts"
mount_at "$root/proc" -t proc proc
mount_at "$root/dev" --rbind /dev
mount_at "$root/tmp" --bind /tmp
for dir in "${shared[@]}"; do
  mount_at "$root$dir" --bind "$dir"
done
# This machine's system for its 3.0 server, read-only but for /tmp.
mount_at "$root/host" --bind /
mount -o remount,bind,ro "$root/host"
mount_at "$root/host/proc" -t proc proc
mount_at "$root/host/dev" --rbind /dev
mount_at "$root/host/tmp" --bind /tmp

# Runs a command inside the root with a clean environment.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8 \
    ${KELM_COMPAT_LOAD_COMMANDS:+KELM_COMPAT_LOAD_COMMANDS=$KELM_COMPAT_LOAD_COMMANDS} "$@"
}

echo "== compat: the module built inside the Debian 13 root ($(in_root g++ --version | head -n 1))"
start=$(date +%s)
in_root cmake -S "$src" -B "$root_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_WERROR=ON >/dev/null
in_root cmake --build "$root_build" -j"$jobs"
echo "== compat: built in $(( $(date +%s) - start )) s"

# TITLE, where it runs (host or root), build, KELM_FBSERVER_SYSROOT.
pairs=(
  "3.0 client, 3.0 server|host|$host_build|"
  "3.0 client, 4.0 server|host|$host_build|$root"
  "4.0 client, 4.0 server|root|$root_build|"
  "4.0 client, 3.0 server|root|$root_build|/host"
)
results=()
status=0
for pair in "${pairs[@]}"; do
  IFS='|' read -r title where build sysroot <<< "$pair"
  slug=$(echo "$title" | tr -c 'a-z0-9\n' '-')
  start=$(date +%s)
  echo "== compat: $title"
  pair_status=0
  if [ "$where" = host ]; then
    KELM_FBSERVER_SYSROOT=$sysroot bash "$here/run-pair.sh" "$title" "$build" "$logs/$slug" || pair_status=$?
  else
    in_root KELM_FBSERVER_SYSROOT="$sysroot" bash "$here/run-pair.sh" "$title" "$build" "$logs/$slug" || pair_status=$?
  fi
  figure=$(grep -h '^\[ load     \] throughput' "$logs/$slug/Load_test.log" 2>/dev/null | sed 's/^\[ load     \] throughput: //')
  if [ "$pair_status" -eq 0 ]; then
    results+=("$title: passed in $(( $(date +%s) - start )) s; load: ${figure:-no figure}")
  else
    results+=("$title: FAILED (logs: $logs/$slug); load: ${figure:-no figure}")
    status=1
  fi
done

echo "== compat: the pairs"
for result in "${results[@]}"; do
  echo "   $result"
done
exit "$status"
