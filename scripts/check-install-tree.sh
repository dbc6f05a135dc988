#!/usr/bin/env bash
# Checks an installed tree of Kestrane, made by `cmake --install` (under DESTDIR) or unpacked
# from the Debian packages: every file in its place, the desktop entry, metainfo, scripts and
# man pages valid, and the programs started from there. Exits 0 when all passed, 77 when all
# that ran passed but a checker is not installed, 1 on the first failure.
# Usage: check-install-tree.sh ROOT PREFIX VERSION [--exact] [--no-man] [--plain-version]
#   ROOT      the folder the tree is in ("/" for the machine itself)
#   PREFIX    the prefix it was installed for (/usr for the packages)
#   VERSION   the version the programs must print
#   --exact   nothing else may be under ROOT (a staged `cmake --install`)
#   --no-man  the tree was built without man pages
#   --plain-version  --version must print the version alone, no git description (a build
#             from a copy of the tree without .git, as the package build is)
set -euo pipefail

root=${1%/}
prefix=$2
version=$3
shift 3
exact=false man=true plain=false
for option; do
    case $option in
    --exact) exact=true ;;
    --no-man) man=false ;;
    --plain-version) plain=true ;;
    *)
        echo "check-install-tree.sh: unknown option $option" >&2
        exit 2
        ;;
    esac
done

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skipped=()
skip() {
    echo "SKIP: $*"
    skipped+=("$1")
}

work=$(mktemp -d)
sim_pid=""
cleanup() {
    [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT

# Where each file must be: one of the paths given (relative to ROOT) must exist, a file.
found=()
expect() { # what, path...
    local what=$1 path
    shift
    for path; do
        if [ -f "$root$path" ]; then
            found+=("$root$path")
            return
        fi
    done
    fail "$what is missing: none of $* under $root"
}
app=org.kestrane.Kestrane
man_page() { expect "man page $1" "$prefix/share/man/man1/$1.1" "$prefix/share/man/man1/$1.1.gz"; }

for program in kestrane kestrane-station kestrane-sim; do
    expect "program $program" "$prefix/bin/$program"
    if $man; then man_page "$program"; fi
done
expect "desktop entry" "$prefix/share/applications/$app.desktop"
desktop=${found[-1]}
expect "icon" "$prefix/share/icons/hicolor/scalable/apps/$app.svg"
expect "AppStream metainfo" "$prefix/share/metainfo/$app.metainfo.xml"
metainfo=${found[-1]}
expect "bash completion" "$prefix/share/bash-completion/completions/kestrane-station"
completion=${found[-1]}
# Debian 12 keeps units in /lib/systemd/system; elsewhere they sit under the prefix.
expect "service unit" "$prefix/lib/systemd/system/kestrane-station@.service" \
    "/lib/systemd/system/kestrane-station@.service"
unit=${found[-1]}
expect "service start script" "$prefix/libexec/kestrane-station/run-instance"
start_script=${found[-1]}
expect "service user" "$prefix/lib/sysusers.d/kestrane-station.conf"
expect "service user's home" "$prefix/lib/tmpfiles.d/kestrane-station.conf"
expect "example configuration" "$prefix/share/doc/kestrane-station/examples/station.conf"
expect "example dashboard configuration" "$prefix/share/doc/kestrane-station/examples/dashboard.conf"
for guide in kestrane/operator.md kestrane/main-window.png kestrane-station/station.md \
    kestrane-station/ledger.md kestrane-station/dashboard.md kestrane-station/dashboard.png \
    kestrane-station/station-events.schema.json; do
    expect "guide $guide" "$prefix/share/doc/$guide"
done
echo "ok: ${#found[@]} files in place under $root"

if $exact; then
    extra=$(find "$root" -type f -o -type l | grep -vxF -f <(printf '%s\n' "${found[@]}") || true)
    [ -z "$extra" ] || fail "files nobody asked for under $root:
$extra"
    echo "ok: nothing else under $root"
fi

[ -x "$start_script" ] || fail "$start_script is not executable"
sh -n "$start_script" || fail "$start_script is not valid sh"
bash -n "$completion" || fail "$completion is not valid bash"
# The unit names the start script by the path it has once installed.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "$prefix/libexec/kestrane-station/run-instance" ] ||
    fail "$unit starts $exec_start, not the start script under $prefix"
grep -qx "exec \"$prefix/bin/kestrane-station\" \"\$@\"" "$start_script" ||
    fail "$start_script does not start $prefix/bin/kestrane-station"
echo "ok: unit and start script name the installed programs"

if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
    echo "ok: desktop-file-validate"
else
    skip desktop-file-validate "desktop-file-validate is not installed (desktop-file-utils)"
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$metainfo" >"$work/appstream" 2>&1 ||
        fail "appstreamcli validate $metainfo: $(cat "$work/appstream")"
    echo "ok: appstreamcli validate"
else
    skip appstreamcli "appstreamcli is not installed (appstream)"
fi
if $man && command -v man >/dev/null; then
    for page in "$root$prefix"/share/man/man1/kestrane*.1*; do
        warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
            man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man warns about $page: $warnings"
    done
    echo "ok: man pages render without warnings"
elif $man; then
    skip man "man is not installed (man-db)"
fi

# The programs, started from the tree.
bin=$root$prefix/bin
for program in kestrane kestrane-station kestrane-sim; do
    line=$("$bin/$program" --version) || fail "$program --version exits $?"
    if $plain; then
        [ "$line" = "$program $version" ] || fail "$program --version says '$line', not '$program $version'"
    else
        [[ $line =~ ^$program\ ${version//./\\.}(\ \(.+\))?$ ]] ||
            fail "$program --version says '$line', not '$program $version' (with the git description)"
    fi
    "$bin/$program" --help >"$work/help" || fail "$program --help exits $?"
    grep -qi "^usage: $program" "$work/help" || fail "$program --help does not start with its usage"
done
echo "ok: --version and --help of every program"
# The window answers --version before Qt starts: no display, and a platform that needs one.
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$bin/kestrane" --version >/dev/null ||
    fail "kestrane --version needs a display"
QT_QPA_PLATFORM=offscreen "$bin/kestrane" --version >/dev/null ||
    fail "kestrane --version under the offscreen platform"
"$bin/kestrane-station" ports >"$work/ports" || fail "kestrane-station ports exits $?"
echo "ok: the window's --version without a display, the station's ports job"

# The installed station against the installed simulator.
"$bin/kestrane-sim" --quiet --link "$work/tty" >"$work/sim.out" 2>&1 </dev/null &
sim_pid=$!
for _ in $(seq 100); do
    [ -e "$work/tty" ] && break
    kill -0 "$sim_pid" 2>/dev/null || fail "kestrane-sim ended: $(cat "$work/sim.out")"
    sleep 0.1
done
[ -e "$work/tty" ] || fail "kestrane-sim made no terminal in 10 s"
result=$("$bin/kestrane-station" read-id --port "$work/tty") ||
    fail "kestrane-station read-id against kestrane-sim exits $?: $result"
[[ $result == *1A2B3C4D5E6F708192A3B4C5* ]] || fail "read-id did not read the simulator's ID: $result"
echo "ok: the station reads the simulated device's CPU ID"

if [ ${#skipped[@]} -gt 0 ]; then
    echo "skipped: ${skipped[*]}"
    exit 77
fi
echo "ok: every check of $root passed"
