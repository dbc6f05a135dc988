#!/usr/bin/env bash
# `cmake --install` of a built tree: staged under DESTDIR for another prefix, every file in
# place and nothing outside the prefix (scripts/check-install-tree.sh); then installed under a
# real prefix, the service's start script runs a station loop from the example configuration
# against the simulator, and the dashboard from its own, and ends each cleanly on SIGTERM, as
# systemd stops the unit.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION [check-install-tree options]
set -euo pipefail
build=$1
source=$2
version=$3
shift 3

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Waits up to 20 s for a command to succeed; the station asks a port about once a second.
wait_for() { # what, command...
    local what=$1
    shift
    for _ in $(seq 200); do
        "$@" && return
        sleep 0.1
    done
    fail "no $what in 20 s"
}

# Runs the service's start script for an instance from a configuration file, with
# assignments added after it, as /etc/kestrane/INSTANCE.conf of a machine under $work/root, in
# the folder that stands for the service user's home.
run_instance() { # configuration, instance, assignments
    cd "$work"
    local conf=$work/root/etc/kestrane/$2.conf
    mkdir -p "$(dirname "$conf")"
    cp "$1" "$conf"
    eval "printf '%s\n' ${3:-}" >>"$conf"
    chmod 0644 "$conf"
    KESTRANE_INSTANCE=$2 exec "$start_script" --root "$work/root"
}
# Stops what run_instance started as systemd stops the unit, with SIGTERM: it must exit 0.
stop_instance() { # pid, what
    local code=0
    kill -TERM "$1"
    wait "$1" || code=$?
    [ "$code" -eq 0 ] || fail "$2 stopped by SIGTERM exits $code: $(cat "$work/err")"
}

DESTDIR=$work/stage cmake --install "$build" --prefix /opt/kestrane >"$work/install.log" ||
    fail "cmake --install under DESTDIR: $(cat "$work/install.log")"
status=0
"$source/scripts/check-install-tree.sh" "$work/stage" /opt/kestrane "$version" --exact "$@" ||
    status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit "$status"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    fail "cmake --install --prefix: $(cat "$work/install.log")"
start_script=$prefix/libexec/kestrane-station/run-instance

# The unit as systemd reads it: any warning (a misspelt setting, a value it cannot parse, a
# program it cannot start) fails. Offline: it reads the file only.
if command -v systemd-analyze >/dev/null; then
    mkdir "$work/units"
    cp "$prefix/lib/systemd/system/kestrane-station@.service" "$work/units/"
    (cd "$work/units" && systemd-analyze verify --man=no ./kestrane-station@test.service) \
        >"$work/verify" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify")"
    [ ! -s "$work/verify" ] || fail "systemd-analyze verify warns: $(cat "$work/verify")"
    grep -qx 'Type=notify' "$work/units/kestrane-station@.service" || fail "the unit is not Type=notify"
    echo "ok: systemd-analyze verify"
else
    echo "skip: systemd-analyze is not installed (systemd)"
fi

"$prefix/bin/kestrane-sim" --quiet --link "$work/tty" >/dev/null 2>&1 </dev/null &
pids+=($!)
wait_for "simulator's terminal" test -e "$work/tty"

# The example configuration as shipped, read as systemd reads it (NAME=value, double quotes
# around blanks), which the shell reads alike, with only what a machine must set: its ports, the
# log's folder (systemd makes the unit's), and a slot file. The simulator's port is a slot as
# well: the port given both ways is one port of that slot.
printf '# the fixture\nbench-1 = %s\n' "$work/tty" >"$work/fixture.slots"
sed -e "s|^PORTS=.*|PORTS=\"$work/tty\"|" -e "s|^LOG=.*|LOG=$work/station.log|" \
    -e "s|^#SLOTS=.*|SLOTS=$work/fixture.slots|" \
    "$prefix/share/doc/kestrane-station/examples/station.conf" >"$work/test.conf"
grep -q "^SLOTS=$work/fixture.slots\$" "$work/test.conf" || fail "the example configuration has no SLOTS line"
grep -q '^JOB=record$' "$work/test.conf" || fail "the example configuration's job is not record"

# Each case: what the configuration sets besides the example's lines, the exit status, what
# stderr says. A password given anyway must not appear there.
password=not-for-logs-42
while IFS='|' read -r assignments expected message; do
    (run_instance "$work/test.conf" test "$assignments") >"$work/out" 2>"$work/err" && code=0 ||
        code=$?
    [ "$code" -eq "$expected" ] || fail "with $assignments the start script exits $code, not $expected"
    grep -qF "$message" "$work/err" ||
        fail "with $assignments stderr lacks '$message': $(cat "$work/err")"
    ! grep -qF "$password" "$work/err" "$work/out" || fail "with $assignments the password was printed"
done <<CASES
JOB=|2|JOB is not set: record, write-key, upload, read-id or dashboard (in $work/root/etc/kestrane/test.conf)
PORTS= SLOTS=|2|neither PORTS nor SLOTS is set
PORTS= SLOTS=$work/none.slots|2|the slot file $work/none.slots does not exist
WORKBOOK=|2|kestrane-station record
PGPASSWORD=$password|2|PGPASSWORD is set
LD_PRELOAD=$work/none.so|2|LD_PRELOAD= in $work/root/etc/kestrane/test.conf would change what the station loads
OPTIONS='--log /var/lib/kestrane-station/.pgpass'|2|would write into the ledger's password file
WORKBOOK= LEDGER=postgresql://station:$password@ledger/kestrane|2|holds a password
JOB=write-key WORKBOOK= OPTIONS= LEDGER=postgresql://line-2@ledger/kestrane KEK='pkcs11:token=line;object=kek?pin-value=$password'|2|holds a PIN (pin-value)
JOB=dashboard LEDGER= PORTS= OPTIONS=|2|LEDGER is not set
JOB=dashboard PORTS= OPTIONS= LEDGER=postgresql://kestrane_viewer:$password@ledger/kestrane|2|holds a password
JOB=dashboard OPTIONS= LEDGER=postgresql://kestrane_viewer@ledger/kestrane SHIFTS=25:00|2|'25:00' is not a time of day
JOB=dashboard OPTIONS= LEDGER=postgresql://kestrane_viewer@ledger/kestrane ALLOW_HOSTS='screen.example bad_name!'|2|'bad_name!' is not a host name
JOB=dashboard OPTIONS= LEDGER=postgresql://kestrane_viewer@ledger/kestrane WEB_CONFIG=$work/none.yml|2|the web configuration $work/none.yml cannot be read
CASES
echo "ok: the start script refuses a configuration without JOB, PORTS or SLOTS or a workbook, or with a password or PIN"

# As systemd starts it: with a notify socket (socat's, which writes the datagrams one after
# another) and a watchdog.
# The start script replaces itself with the station, so the process systemd started is the one
# that says READY=1 and feeds the watchdog.
notify=""
if command -v socat >/dev/null; then
    socat -u UNIX-RECV:"$work/notify" CREATE:"$work/notified" 2>/dev/null &
    pids+=($!)
    wait_for "notify socket" test -S "$work/notify"
    notify=$work/notify
fi
(NOTIFY_SOCKET=$notify WATCHDOG_USEC=${notify:+200000} run_instance "$work/test.conf" test) \
    >"$work/out" 2>"$work/err" &
station=$!
pids+=("$station")
wait_for "result in the log" grep -qs '"job":"record"' "$work/station.log"
if [ -n "$notify" ]; then
    wait_for "READY=1 from the station" grep -qs '^READY=1' "$work/notified"
    wait_for "WATCHDOG=1 from the station" grep -qs 'WATCHDOG=1' "$work/notified"
    echo "ok: the station started by the start script notifies (READY=1, WATCHDOG=1)"
else
    echo "skip: socat is not installed: the notify socket is not checked"
fi
# The unit counts 0, 1 and 12 as a clean stop; a loop whose one job succeeded stops with 0.
stop_instance "$station" "the station"
grep -q '"code":"ok","cpu_id":"1A2B3C4D5E6F708192A3B4C5"' "$work/station.log" ||
    fail "the log has no recorded ID: $(cat "$work/station.log")"
[ "$(grep -c '"event":"result"' "$work/station.log")" -eq "$(grep -c '"slot":"bench-1"' "$work/station.log")" ] ||
    fail "a result in the log lacks the slot: $(cat "$work/station.log")"
[ -s "$work/ids.xlsx" ] || fail "the loop made no workbook"
grep -q '^record: 1 done, 0 failed' "$work/out" || fail "no summary after SIGTERM: $(cat "$work/out")"
echo "ok: a station loop from the example configuration records a device and stops on SIGTERM"

# The dashboard from its example configuration, on a ledger that is not there: it serves its
# page, answers the figures with 503 instead of hanging, and ends on SIGTERM with exit 0.
sed -e "s|^LEDGER=.*|LEDGER=\"postgresql:///kestrane?host=$work/no-server\&user=kestrane_viewer\"|" \
    -e "s|^#LISTEN=.*|LISTEN=127.0.0.1:0|" -e "s|^#OPTIONS=.*|OPTIONS=--json|" \
    "$prefix/share/doc/kestrane-station/examples/dashboard.conf" >"$work/dashboard.conf"
grep -q '^JOB=dashboard$' "$work/dashboard.conf" || fail "the example dashboard configuration's job is not dashboard"
(run_instance "$work/dashboard.conf" dashboard) >"$work/out" 2>"$work/err" &
dashboard=$!
pids+=("$dashboard")
wait_for "listening event" grep -qs '"event":"listening"' "$work/out"
port=$(sed -n 's/.*"event":"listening".*"port":\([0-9]*\).*/\1/p' "$work/out")
[ -n "$port" ] || fail "no port in the listening event: $(cat "$work/out")"
status_of() { # path: the status code of a GET
    local line
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
    IFS= read -r line <&3
    exec 3<&-
    line=${line%$'\r'}
    echo "${line#HTTP/1.1 }"
}
[ "$(status_of /)" = "200 OK" ] || fail "the dashboard's page: $(status_of /)"
[ "$(status_of /api/figures)" = "503 Service Unavailable" ] ||
    fail "the figures without a ledger: $(status_of /api/figures)"
stop_instance "$dashboard" "the dashboard"
echo "ok: the dashboard from its example configuration serves its page and stops on SIGTERM"
exit "$status"
