// libFuzzer target for moving references when a row is inserted. The shifter may refuse;
// otherwise it may change nothing but row numbers, and a defined name (where a reference
// without sheet name is refused) that it can move must move as a cell formula does.
//
// Input: byte 0 picks the insertion row (low rows, or rows near the sheet's end), byte 1 the
// kind of text (formula, defined name, range list); then the sheet name, a newline and the
// text.

#include "workbook/cell_ref.h"
#include "workbook/formula_shift.h"

#include <cstdlib>
#include <optional>
#include <string>

using namespace kestrane;

namespace {

std::string WithoutDigits(std::string_view text) {
    std::string rest;
    for (char c : text) {
        if (c < '0' || c > '9')
            rest += c;
    }
    return rest;
}

template <class Shift> std::optional<std::string> Try(Shift shift) {
    try {
        return shift();
    } catch (const ShiftRefused &) {
        return std::nullopt;
    }
}

void Check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const uint32_t row = data[0] < 128 ? 1u + data[0] : MaxSheetRows + 128u - data[0];
    const int kind = data[1] % 3;
    const std::string_view rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    const size_t newline = rest.find('\n');
    const std::string_view sheet =
        newline == std::string_view::npos ? "Sheet1" : rest.substr(0, newline);
    const std::string_view text =
        newline == std::string_view::npos ? rest : rest.substr(newline + 1);
    const RowInsertion insertion{row, sheet};

    if (kind == 2) {
        if (const auto shifted = Try([&] { return ShiftRangeList(text, row); }))
            Check(WithoutDigits(*shifted) == WithoutDigits(text));
        return 0;
    }
    const auto own =
        Try([&] { return ShiftFormulaRows(text, insertion, UnqualifiedRefs::OwnSheet); });
    if (own)
        Check(WithoutDigits(*own) == WithoutDigits(text));
    if (kind == 1) {
        const auto name =
            Try([&] { return ShiftFormulaRows(text, insertion, UnqualifiedRefs::Refuse); });
        if (name)
            Check(own && *name == *own);
    }
    return 0;
}
