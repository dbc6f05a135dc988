#pragma once
// The figures the dashboard serves, cut to a size that does not depend on what the ledger
// holds: the busiest jobs, and per job its busiest stations and slots and most frequent
// failure codes, the rest summed in a row named OthersName; the newest hours of the hourly
// counts; every text cut to TextChars. Whatever the ledger holds, the figures' JSON is then
// at most MaxBytes.

#include "ledger/ledger_figures.h"

namespace kestrane::station {

struct FiguresBounds {
    static constexpr int Jobs = 8;                   // jobs, busiest first, then OthersName
    static constexpr int StationsPerJob = 16;        // stations of a job, then OthersName
    static constexpr int SlotsPerJob = 32;           // slots of a job, then OthersName
    static constexpr int Codes = 24;                 // failure codes of all jobs, then OthersName
    static constexpr int CodesPerJob = 12;           // failure codes of a job, then OthersName
    static constexpr int HourlyRows = 1500;          // the newest hours' rows that fit
    static constexpr int Recent = 20;                // the last results
    static constexpr int TextChars = 48;             // names, codes, ports, CPU IDs
    static constexpr int MaxBytes = 2 * 1024 * 1024; // the JSON, whatever the ledger holds
};

// The name of a row that sums the rows beyond a bound.
inline const QString OthersName = QStringLiteral("(others)");

// Cuts figures to FiguresBounds; true when anything was cut or summed. An others row sums
// the counts of its rows (a device tried at two of them counts twice) and the rates of
// those sums; it has no job times.
bool BoundFigures(ledger::Figures &figures);

} // namespace kestrane::station
