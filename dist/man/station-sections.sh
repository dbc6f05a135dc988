#!/usr/bin/env bash
# Writes the sections of kestrane-station's man page that come from the program itself, as a
# help2man include: JOBS, every job its --help lists with that job's own --help as man text,
# and EXIT STATUS, the list its --help ends with.
# Usage: station-sections.sh PROGRAM OUTPUT
set -euo pipefail
program=$1
output=$2

# The jobs as the bash completion lists them.
# shellcheck source=../kestrane-station.bash-completion
source "$(dirname "$0")/../kestrane-station.bash-completion"
mapfile -t jobs < <(_kestrane_station_jobs "$program")
if [ ${#jobs[@]} -eq 0 ]; then
    echo "station-sections.sh: $program --help lists no jobs" >&2
    exit 1
fi

# One job's help as man text: its summary, options and arguments as tagged paragraphs (the
# help options and the exit statuses left to the page's own sections), its notes as text.
to_man() {
    awk '
    function roff(text) {
        gsub(/\\/, "\\e", text)
        gsub(/-/, "\\-", text)
        sub(/^[.\047]/, "\\\\&&", text)
        return text
    }
    # "--port <P>" as \fB\-\-port\fR \fIP\fR: the option bold, its value italic.
    function option(text) {
        text = "\\fB" roff(text) "\\fR"
        gsub(/</, "\\fI", text)
        gsub(/>/, "\\fR", text)
        return text
    }
    function flush() {
        if (tag != "") { print ".TP"; print option(tag); print roff(body) }
        tag = ""; body = ""
    }
    NR == 1 { next }                              # Usage: ... (the section title says it)
    /^Exit status:/ { flush(); exit }
    /^(Options|Arguments):$/ { flush(); list = 1; next }
    /^$/ { flush(); list = 0; paragraph = 1; next }
    list && /^  [^ ]/ {
        flush()
        line = substr($0, 3)
        split_at = match(line, /  +/)
        tag = split_at ? substr(line, 1, split_at - 1) : line
        body = split_at ? substr(line, split_at + RLENGTH) : ""
        if (tag ~ /^(-h, )?--help(-all)?$/) { tag = ""; skip = 1 } else skip = 0
        next
    }
    list && /^   / { if (!skip) { sub(/^ +/, ""); body = body " " $0 }; next }
    { if (paragraph) { print ".PP"; paragraph = 0 }; print roff($0) }
    END { flush() }'
}

{
    echo "[JOBS]"
    echo "Each job takes the options below; \\fBkestrane\\-station\\fR \\fIJOB\\fR \\fB\\-\\-help\\fR"
    echo "prints the same with the exit statuses the job may end with."
    for job in "${jobs[@]}"; do
        # shellcheck disable=SC2086 # "ledger init" is two words of the command line
        help=$("$program" $job --help)
        echo ".SS \"kestrane\\-station ${job//-/\\-}\""
        to_man <<<"$help"
    done
    echo "[EXIT STATUS]"
    "$program" --help | awk '
        /^Exit status:/ { inside = 1; next }
        inside && /^ +[0-9]+  / { sub(/^ +/, ""); split_at = index($0, "  ")
            print ".TP"; print substr($0, 1, split_at - 1); print substr($0, split_at + 2) }'
} >"$output"
