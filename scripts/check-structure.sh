#!/bin/bash
# Holds the house's structure, as a maintainer reads it (docs/HACKING.md, "Layout"):
#  - a room includes only rooms below it in ROOMS, and names the room in every include;
#  - inside the station, cli/ (options, printer, codes) includes none of the rooms that use it,
#    except the job table, which names every job;
#  - only the dashboard links or includes the HTTP library;
#  - result codes are the enum of station/cli/result_codes.*: no code is compared as text, and
#    no word of its table is spelt out anywhere else in the station ("ok" aside, a JSON key
#    too: it is held by the first rule);
#  - the station and the dashboard drive a port through DeviceLink's operations, never by the
#    names the window gives its engines (Comm1, Timer1, Timer2, PortOpen).
# Run from anywhere; prints each breach and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# Top to bottom: a room may include itself and the rooms after it.
ROOMS=(app station tools dashboard link ledger custody upgrade workbook device serial seams)
fail=0
breach() { echo "check-structure: $*" >&2; fail=1; }

rank() {
    local i
    for i in "${!ROOMS[@]}"; do
        [[ ${ROOMS[$i]} == "$1" ]] && { echo "$i"; return; }
    done
    echo -1
}

while IFS= read -r file; do
    room=${file%%/*}
    own=$(rank "$room")
    [[ $own -ge 0 ]] || continue
    while IFS=: read -r line target; do
        [[ $target == *.moc || $target == moc_* || $target == kestrane_version.h ]] && continue
        if [[ $target != */* ]]; then
            breach "$file:$line: include \"$target\" does not name its room"
            continue
        fi
        other=$(rank "${target%%/*}")
        if [[ $other -lt 0 ]]; then
            breach "$file:$line: include \"$target\" names no room"
        elif [[ $other -lt $own ]]; then
            breach "$file:$line: $room includes $target, a room above it"
        fi
        if [[ $file == station/cli/* && $file != station/cli/job_table.cpp &&
              $target == station/* && $target != station/cli/* ]]; then
            breach "$file:$line: station/cli includes $target (only the job table names the jobs)"
        fi
    done < <(grep -n -o '^#include "[^"]*"' "$file" | sed 's/:#include "/:/; s/"$//')
done < <(git ls-files '*.cpp' '*.h')

while IFS= read -r hit; do
    [[ $hit == dashboard/* ]] || breach "$hit: only the dashboard uses the HTTP library"
done < <(git grep -n -E 'HTTPLIB|httplib\.h' -- '*.txt' '*.cpp' '*.h' ':!scripts/' || true)

CODE_TABLE=station/cli/result_codes.cpp
words=$(sed -n 's/^ *{[A-Za-z]*, "\([a-z_]*\)", Exit.*/\1/p' "$CODE_TABLE" | grep -vx ok | paste -sd'|')
[[ -n $words ]] || breach "$CODE_TABLE: no result codes found in its table"
text='(QLatin1String(View)?|QStringLiteral|QStringView|u?")'
# code == <text>, or <text> == (...) code: a name ending in code (or a call of one without
# arguments) beside a string.
compared_after="[cC]ode[A-Za-z_]*(\\(\\))?[[:space:]]*[!=]=[[:space:]]*$text"
compared_before="\\)[[:space:]]*[!=]=[[:space:]]*[A-Za-z_.]*[cC]ode([^A-Za-z_]|\\(|$)"
while IFS= read -r hit; do
    where=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    code=${rest#*:}
    code=${code%%//*} # comments may name a code
    if [[ $code =~ $compared_after || $code =~ $compared_before ]]; then
        breach "$where:$line: a result code compared as text: compare ResultCode values"
    elif [[ $where != "$CODE_TABLE" && $code =~ \"($words)\" ]]; then
        breach "$where:$line: the result code ${BASH_REMATCH[0]} spelt out: use ResultCode and Word()"
    fi
done < <(git grep -n -E "[cC]ode|\"($words)\"" -- 'station/*.cpp' 'station/*.h' || true)

while IFS=: read -r file line name; do
    breach "$file:$line: names $name, an engine of the window (use DeviceLink's operations)"
done < <(git grep -n -o -w -E 'Comm1|Timer1|Timer2|PortOpen' -- 'station/*.cpp' 'station/*.h' \
    'dashboard/*.cpp' 'dashboard/*.h' || true)

[[ $fail -eq 0 ]] && echo "check-structure: the rooms hold"
exit "$fail"
