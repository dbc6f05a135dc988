#!/usr/bin/env bash
# Builds the Debian packages (scripts/build-packages.sh) and checks them: lintian (errors
# fail), the tree they unpack to (scripts/check-install-tree.sh: files, desktop entry,
# metainfo, man pages, the programs started from there), then installed on this machine with
# apt-get (service user, systemd-analyze verify of the unit) and removed again, leaving the
# machine as it was. Run as root, or as a user with sudo. Prints how long each step took.
# Usage: scripts/test-packages.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build/packages
packages=(kestrane kestrane-station kestrane-sim)

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
started=$SECONDS
lap=$SECONDS
timing() {
    echo "   ($1: $((SECONDS - lap)) s)"
    lap=$SECONDS
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

echo "-- building the packages (scripts/build-packages.sh)"
mapfile -t debs < <(scripts/build-packages.sh)
[ ${#debs[@]} -eq ${#packages[@]} ] || fail "scripts/build-packages.sh"
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
timing "package build"

echo "-- lintian"
changes=("$out"/kestrane_"${version}"_*.changes)
lintian_status=0
lintian --fail-on error --display-info "${changes[0]}" >"$out/lintian.log" 2>&1 ||
    lintian_status=$?
grep -v 'running with root privileges' "$out/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian found errors ($out/lintian.log)"
timing "lintian"

echo "-- the unpacked packages"
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$out/root"
done
scripts/check-install-tree.sh "$out/root" /usr "$version" --plain-version
timing "unpacked tree"

echo "-- installing on this machine"
installed() { # package
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
for package in "${packages[@]}"; do
    if installed "$package"; then
        # Replacing it would leave this machine with the test's build, or with none after the
        # removal: the check is skipped, and said so where the test command ends.
        reason="installing and removing the packages: $package is installed on this machine (apt-get purge kestrane kestrane-station kestrane-sim lets it run)"
        echo "SKIP: $reason"
        [ -z "${KESTRANE_SKIPPED:-}" ] || echo "$reason" >>"$KESTRANE_SKIPPED"
        echo "   (packages built and checked in $((SECONDS - started)) s)"
        exit 0
    fi
done
# What installing adds that removing leaves (the service user and its home, as Debian keeps
# them), undone at the end when it was not there before.
had_user=false
getent passwd kestrane-station >/dev/null && had_user=true
had_home=false
[ -e /var/lib/kestrane-station ] && had_home=true
apt_get() {
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"
}
undo() {
    local package left=()
    for package in "${packages[@]}"; do
        ! installed "$package" || left+=("$package")
    done
    [ ${#left[@]} -eq 0 ] || apt_get purge "${left[@]}" >"$out/purge.log" 2>&1 || cat "$out/purge.log"
    if ! $had_user && getent passwd kestrane-station >/dev/null; then
        "${sudo[@]}" userdel kestrane-station || true
        ! getent group kestrane-station >/dev/null || "${sudo[@]}" groupdel kestrane-station || true
    fi
    $had_home || "${sudo[@]}" rm -rf /var/lib/kestrane-station
}
trap undo EXIT
apt_get install "${debs[@]}" >"$out/install.log" 2>&1 || {
    cat "$out/install.log"
    fail "apt-get install"
}
for program in kestrane kestrane-station kestrane-sim; do
    [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not on PATH after install"
done
kestrane-station --version | grep -qx "kestrane-station $version" || fail "the installed station's --version"
id -nG kestrane-station | tr ' ' '\n' | grep -qx dialout || fail "the user kestrane-station is not in dialout"
[ "$(stat -c %U /var/lib/kestrane-station)" = kestrane-station ] ||
    fail "/var/lib/kestrane-station does not belong to kestrane-station"
echo "ok: installed; the programs are on PATH, the service user is in dialout with its home"

# systemd-analyze verify loads units without a running systemd, but a container may lack
# what it needs: a stock unit that fails too means it cannot run here.
unit_dir=$(mktemp -d)
printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n' >"$unit_dir/probe.service"
if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze verify: systemd-analyze is not installed"
elif ! systemd-analyze verify --man=no "$unit_dir/probe.service" >/dev/null 2>&1; then
    echo "SKIP: systemd-analyze verify cannot run here (it fails on a plain unit too)"
else
    # An instance of the installed template; verify only warns about an unknown key or a
    # value it cannot parse, so any word from it fails.
    cp /lib/systemd/system/kestrane-station@.service "$unit_dir/kestrane-station@ci.service"
    said=$(systemd-analyze verify "$unit_dir/kestrane-station@ci.service" 2>&1) ||
        fail "systemd-analyze verify kestrane-station@ci.service: $said"
    [ -z "$said" ] || fail "systemd-analyze verify kestrane-station@ci.service: $said"
    echo "ok: systemd-analyze verify kestrane-station@ci.service"
fi
rm -rf "$unit_dir"
timing "install"

trap - EXIT
apt_get purge "${packages[@]}" >"$out/purge.log" 2>&1 || {
    cat "$out/purge.log"
    fail "apt-get purge"
}
for program in kestrane kestrane-station kestrane-sim; do
    [ ! -e "/usr/bin/$program" ] || fail "/usr/bin/$program is still there after purge"
    ! installed "$program" || fail "$program is still installed"
done
[ ! -e /lib/systemd/system/kestrane-station@.service ] || fail "the unit is still there after purge"
undo
echo "ok: removed again"
timing "remove"
echo "-- packages built and checked in $((SECONDS - started)) s"
