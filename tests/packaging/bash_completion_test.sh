#!/usr/bin/env bash
# The bash completion of kestrane-station against the program itself: jobs, a group's actions,
# each job's own options and the values of options. Exits 77 (skipped) without bash-completion.
# Usage: bash_completion_test.sh COMPLETION PROGRAM
set -uo pipefail
completion=$1
program=$(realpath "$2")

library=/usr/share/bash-completion/bash_completion
if [ ! -r "$library" ]; then
    echo "SKIP: bash-completion is not installed ($library)"
    exit 77
fi
# shellcheck source=/dev/null
source "$library"
# shellcheck source=/dev/null
source "$completion"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/folder"
touch "$work/ids.xlsx" "$work/notes.txt"

# The completions of a command line whose last word is being typed, one per line, sorted.
complete_line() {
    local line=$1
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kestrane_station kestrane-station "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

failures=0
check() { # what is typed after the program, words that must be offered, words that must not
    local typed=$1 want=$2 not=${3:-} offered word
    offered=$(cd "$work" && complete_line "$program $typed")
    if [ "$(uniq -d <<<"$offered")" != "" ]; then
        echo "FAIL: '$typed' offers a word twice: $(uniq -d <<<"$offered" | tr '\n' ' ')"
        failures=$((failures + 1))
    fi
    for word in $want; do
        grep -qxF -- "$word" <<<"$offered" && continue
        echo "FAIL: '$typed' does not offer $word; it offers: $(echo $offered)"
        failures=$((failures + 1))
    done
    for word in $not; do
        grep -qxF -- "$word" <<<"$offered" || continue
        echo "FAIL: '$typed' offers $word; it offers: $(echo $offered)"
        failures=$((failures + 1))
    done
}

# typed | offered | not offered
while IFS='|' read -r typed want not; do
    check "$typed" "$want" "$not"
done <<'CASES'
 |ports doctor read-id record write-key upload ledger --help --version|init export
re|read-id record|write-key ledger
ledger |init import-ids import-keys export report dashboard|ledger record
ledger imp|import-ids import-keys|init
record --|--port --baud --json --station --log --loop --ledger --workbook --create|--pace --keys
upload --p|--pace --port|--create
upload --pace |standard fast|
upload --pace f|fast|standard
ledger export --|--ledger --workbook|--port --loop
ledger dashboard --|--ledger --listen --shifts --refresh --json|--port --workbook
ledger dashboard --listen 0|0.0.0.0:8080|127.0.0.1:8080
write-key --port ttyUSB0 --keys |ids.xlsx folder|notes.txt
upload --port ttyUSB0 |ids.xlsx notes.txt folder|
record --baud 11|115200|57600
record -b 11|115200|57600
read-id -p /dev/ttyUSB0 -|--port --baud --json|--help-all
read-id --|--slot --slots --ledger --ledger-wait|--workbook --kek
upload --sl|--slot --slots|--station
record --slots |ids.xlsx notes.txt folder|
record --slot ||ids.xlsx folder
CASES

# Every option a job's help lists is offered for that job, and nothing else.
while IFS= read -r job; do
    help_options=$("$program" $job --help | grep -oE '^  (-[a-zA-Z], )?--[a-z][a-z-]*' |
        grep -oE -- '--[a-z][a-z-]*' | sort -u)
    offered=$(cd "$work" && complete_line "$program $job --" | grep -E -- '^--' | sort -u)
    if [ "$help_options" != "$offered" ]; then
        echo "FAIL: $job: the help lists $(echo $help_options), the completion offers $(echo $offered)"
        failures=$((failures + 1))
    fi
done < <(_kestrane_station_jobs "$program")

[ "$failures" -eq 0 ] || exit 1
echo "ok: kestrane-station's completion"
