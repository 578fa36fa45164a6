#!/usr/bin/env bash
# Builds the Debian package and checks it.
#
#   scripts/package.sh [ARCH]   build build-deb/agent_<version>_<ARCH>.deb (ARCH defaults to
#                               this machine's; arm64 and armhf are cross-built, see
#                               scripts/cross.sh setup) and check it
#
# The check runs lintian, validates the maintainer scripts, then installs,
# reconfigures, upgrades over an operator's configuration, removes and purges
# the package inside a throw-away copy-on-write copy of this system (needs root
# for the mount namespace), and fails on the first thing that is not as it
# should be.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

native=$(dpkg --print-architecture)
arch=${1:-$native}
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
out=$top/build-deb
deb=$out/agent_${version}_${arch}.deb
mkdir -p "$out"

# Build from a copy of the tracked and new files, so that the tree and the
# directory above it stay clean (dpkg-buildpackage writes its results to ..).
stage=$out/$arch
rm -rf "$stage"
mkdir -p "$stage/agent-$version"
git ls-files -z -co --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$stage/agent-$version"

opts=(-b -us -uc)
if [[ $arch != "$native" ]]; then
  # libyaml-cpp-dev cannot be installed for a second architecture: the
  # toolchain file stands in for it, so the build dependency check is skipped.
  opts+=(-a"$arch" -d)
fi
t0=$(date +%s)
(cd "$stage/agent-$version" && nice -n 10 dpkg-buildpackage "${opts[@]}") >"$stage/build.log" 2>&1 ||
  { tail -40 "$stage/build.log" && exit 1; }
echo "package $arch: built in $(($(date +%s) - t0)) s"
mv "$stage"/agent_"${version}"_"${arch}".deb "$deb"
echo "package $arch: $deb, $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"

fail() { echo "package check: $*" >&2 && exit 1; }

# Contents and metadata.
dpkg-deb -I "$deb" >"$stage/info.txt"
dpkg-deb -c "$deb" >"$stage/contents.txt"
for f in ./usr/lib/agent/agent.x86 ./usr/bin/filecipher ./usr/bin/asn ./etc/agent/prod.yaml ./etc/agent/vendor.yaml \
  ./lib/systemd/system/agent.service ./etc/logrotate.d/agent ./var/lib/agent/work/config ./var/log/agent/; do
  grep -q " $f\( \|$\)" "$stage/contents.txt" || fail "$f is missing from the package"
done
ctl=$(mktemp -d)
trap 'rm -rf "$ctl"' EXIT
dpkg-deb -e "$deb" "$ctl"
grep -qx /etc/agent/prod.yaml "$ctl/conffiles" && grep -qx /etc/agent/vendor.yaml "$ctl/conffiles" ||
  fail "the configuration files are not conffiles"
for s in preinst postinst prerm postrm; do
  [[ -e $ctl/$s ]] && { sh -n "$ctl/$s" || fail "$s does not parse"; }
done

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$stage/lintian.txt" 2>&1 ||
    { cat "$stage/lintian.txt" && fail "lintian"; }
  echo "package $arch: lintian clean ($(grep -c . "$stage/lintian.txt" || true) info/override lines)"
fi

# A package for an architecture dpkg does not know here cannot be installed.
if [[ $arch != "$native" ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "package $arch: install check skipped ($arch is not a dpkg architecture here)"
  exit 0
fi

# Install, upgrade, remove and purge in a throw-away copy of this system.
ovl=$(mktemp -d /tmp/agent-pkgcheck.XXXXXX)
cat >"$ctl/check.sh" <<'CHECK'
set -eu
fail() { echo "package check: $*" >&2; exit 1; }
deb=$1
work=/var/lib/agent/work
# Nothing may start services here.
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 0755 /usr/sbin/policy-rc.d
dpkg -i "$deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }

cmp -s /usr/lib/agent/agent.x86 $work/agent.x86 || fail "the working copy of agent.x86 is not the packaged one"
[ -x $work/agent.x86 ] && [ -x $work/filecipher ] && [ -x $work/asn ] || fail "tools missing in $work"
[ "$(readlink $work/config)" = /etc/agent ] || fail "$work/config does not lead to /etc/agent"
[ "$(stat -c %a /etc/agent)" = 700 ] && [ "$(stat -c %a /etc/agent/prod.yaml)" = 600 ] ||
  fail "the configuration is readable by others"
[ -L /etc/systemd/system/multi-user.target.wants/agent.service ] || fail "the service is not enabled"
# The shipped configuration is encrypted with this build's key and the layout
# is the one the agent resolves from its own path.
grep -q 'packaged-default' /etc/agent/prod.yaml && fail "prod.yaml is stored in the clear"
v=$($work/agent.x86 -v)
echo "$v" | grep -qx 'prod.yaml VERSION: packaged-default' || fail "agent.x86 -v printed: $v"
[ -f /var/log/agent/agent.log ] || fail "no log file in /var/log/agent"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/agent.service 2>/tmp/verify.log ||
    { cat /tmp/verify.log; fail "the unit does not verify"; }
fi

# Log rotation keeps the file in place for a writer that holds it open.
if command -v logrotate >/dev/null; then
  exec 3>>/var/log/agent/agent.log
  echo before >&3
  logrotate -f -s /tmp/logrotate.state /etc/logrotate.d/agent || fail "logrotate"
  [ -f /var/log/agent/agent.log.1 ] && [ ! -s /var/log/agent/agent.log ] || fail "the log was not rotated"
  echo after >&3
  [ "$(cat /var/log/agent/agent.log)" = after ] || fail "a writer that keeps the log open lost its place"
  exec 3>&-
fi

# An operator's configuration and a self-updated executable, then an upgrade.
printf 'log:\n  file: /var/log/agent/agent.log\n  level: info\n  version: operator-1\n' >/tmp/prod.plain
/usr/bin/filecipher -m enc -i /tmp/prod.plain -o /etc/agent/prod.yaml
echo 'self-updated' >$work/agent.x86.new && mv $work/agent.x86.new $work/agent.x86
touch $work/agent.x86.bak /var/lib/agent/agent.db /var/lib/agent/sn
dpkg -i "$deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "upgrade"; }
v=$($work/agent.x86 -v)
echo "$v" | grep -qx 'prod.yaml VERSION: operator-1' || fail "the upgrade did not keep the configuration: $v"

dpkg -r agent >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "remove"; }
[ ! -e /usr/lib/agent/agent.x86 ] && [ ! -e $work/agent.x86 ] && [ ! -e $work/agent.x86.bak ] ||
  fail "remove left the executables"
[ -f /etc/agent/prod.yaml ] && [ -f /var/lib/agent/agent.db ] && [ -f /var/lib/agent/sn ] ||
  fail "remove lost the configuration or the state"
dpkg -P agent >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "purge"; }
[ ! -e /etc/agent/prod.yaml ] && [ ! -e /var/lib/agent ] && [ ! -e /var/log/agent ] || fail "purge left files"
[ ! -e /etc/systemd/system/multi-user.target.wants/agent.service ] || fail "purge left the service enabled"
echo ok
CHECK
unshare --mount --fork bash -euc '
  ovl=$1; deb=$2; check=$3
  mount -t tmpfs tmpfs "$ovl"
  mkdir "$ovl/up" "$ovl/wk" "$ovl/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$ovl/up,workdir=$ovl/wk" "$ovl/root"
  mount -t proc proc "$ovl/root/proc"
  mount -t tmpfs tmpfs "$ovl/root/run"
  mount -t tmpfs tmpfs "$ovl/root/tmp"
  mount --rbind /dev "$ovl/root/dev"
  cp "$deb" "$check" "$ovl/root/tmp/"
  chroot "$ovl/root" sh /tmp/check.sh "/tmp/$(basename "$deb")"
' _ "$ovl" "$deb" "$ctl/check.sh" >"$stage/install-check.log" 2>&1 ||
  { cat "$stage/install-check.log" && rmdir "$ovl" && fail "install check"; }
rmdir "$ovl"
echo "package $arch: install, upgrade, remove and purge checked"
