/*
 * Translates a caught exception into a result code by its dynamic type, trying one type after
 * another; ledger errors are divided further by their kind.
 */
#include "station/cli/thrown_code.h"

#include "custody/custody_error.h"
#include "ledger/ledger_error.h"
#include "seams/comm.h"
#include "workbook/workbook_error.h"

namespace kestrane::station {

namespace {

ResultCode LedgerCode(const ledger::LedgerError &error) {
    using Kind = ledger::LedgerError::Kind;
    switch (error.ErrorKind()) {
    case Kind::KeyRefused:
        return ResultCode::KeyRefused;
    case Kind::Kek:
        return ResultCode::KekError;
    // Kinds without a case of their own count as general ledger errors.
    default:
        return ResultCode::LedgerError;
    }
}

} // namespace

std::optional<ResultCode> ThrownCode(const std::exception &error) {
    if (dynamic_cast<const CommError *>(&error))
        return ResultCode::PortError;
    if (const auto *ledgerError = dynamic_cast<const ledger::LedgerError *>(&error))
        return LedgerCode(*ledgerError);
    // Gives the same code as a ledger error of kind Kek.
    if (dynamic_cast<const custody::CustodyError *>(&error))
        return ResultCode::KekError;
    if (dynamic_cast<const WorkbookError *>(&error))
        return ResultCode::WorkbookError;
    // An unrecognised exception gets no code, leaving the decision to the caller.
    return std::nullopt;
}

} // namespace kestrane::station
