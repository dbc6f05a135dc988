/*
 * Rewrites a formula in one left-to-right pass, copying everything as it stands except the row
 * numbers of references that the inserted row pushes down. The loop picks a handler from the next
 * character; a sheet name or bracket group leaves state behind that the token right after it uses,
 * and the row decision combines that state with the insertion. A reference that cannot be moved
 * ends the pass with an exception, so a partly shifted text is never returned.
 */
#include "workbook/formula_shift.h"

#include "workbook/ascii_text.h"
#include "workbook/cell_ref.h"

#include <optional>

namespace kestrane {

namespace {

// Characters of names, numbers, sheet names and references; bytes of UTF-8 sequences are
// name characters, as Excel allows non-ASCII letters in unquoted sheet names.
bool IsWordChar(char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the last test without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '.' || c == '\\' || c == '$' ||
           c == '?' || u >= 0x80;
}

// One end of a reference: "$A$12", "B7", "$3" (row only), "C" (column only).
struct RefEnd {
    std::string_view colPart; // with its '$', empty for a row-only end
    std::string_view rowDollar;
    uint32_t row = 0; // 0 for a column-only end
};

// Accepts the whole word or nothing: "$B7" gives column part "$B" and row 7, while "A1" asked for
// as a column only is rejected because the 1 is left over. The parts are views into w, so '$'
// signs and letter case survive the rewrite.
std::optional<RefEnd> MatchRefEnd(std::string_view w, bool wantCol, bool wantRow) {
    size_t pos = 0;
    RefEnd end;
    if (wantCol) {
        const size_t start = pos;
        if (pos < w.size() && w[pos] == '$')
            ++pos;
        const size_t letters = pos;
        while (pos < w.size() && IsAsciiLetter(w[pos]))
            ++pos;
        if (!ColumnNumber(w.substr(letters, pos - letters)))
            return std::nullopt;
        end.colPart = w.substr(start, pos - start);
    }
    if (wantRow) {
        const size_t dollar = pos;
        if (pos < w.size() && w[pos] == '$')
            ++pos;
        end.rowDollar = w.substr(dollar, pos - dollar);
        const auto row = RowNumber(w.substr(pos));
        if (!row)
            return std::nullopt;
        end.row = *row;
        pos = w.size();
    }
    if (pos != w.size())
        return std::nullopt;
    return end;
}

// Holds a view of the formula and a reference to the insertion, so both must outlive the object.
// Run moves the output out, so an object serves for one call.
class Shifter {
public:
    Shifter(std::string_view text, const RowInsertion &insertion, UnqualifiedRefs unqualified)
        : in_(text), insertion_(insertion), unqualified_(unqualified) {
        out_.reserve(text.size() + 8);
    }

    std::string Run() {
        while (i_ < in_.size()) {
            // A bracket group only marks another workbook when a sheet name follows at once.
            const bool external = afterBracket_;
            // The mark lasts for one token: in "[1]Data!B5" it makes Data external, in
            // "Table1[Col]+Data!B5" the '+' uses it up and Data is a sheet of this workbook.
            afterBracket_ = false;
            const char c = in_[i_];
            if (c == '\'') {
                QuotedSheetName(external);
                continue;
            }
            if (IsWordChar(c)) {
                Word(external);
                continue;
            }
            if (c == '"')
                CopyQuoted('"');
            else if (c == '[')
                Bracketed();
            else if (c == '#')
                ErrorLiteral();
            else
                out_ += in_[i_++];
            // Words and quoted names leave through continue because they set or clear the
            // qualifier themselves; after any other token a sheet name no longer applies.
            qualified_ = false;
        }
        return std::move(out_);
    }

private:
    // Copies a literal delimited by quote, where a doubled quote stands for itself.
    std::string_view CopyQuoted(char quote) {
        // In 'It''s' the middle pair is skipped as one and the last quote ends the literal;
        // without an end quote the rest of the text is taken. The returned view points into the
        // input, not into out_, whose buffer may move as it grows.
        const size_t start = i_++;
        while (i_ < in_.size()) {
            if (in_[i_] == quote && i_ + 1 < in_.size() && in_[i_ + 1] == quote) {
                i_ += 2;
                continue;
            }
            if (in_[i_++] == quote)
                break;
        }
        out_.append(in_.substr(start, i_ - start));
        return in_.substr(start, i_ - start);
    }

    void QuotedSheetName(bool external) {
        const std::string_view quoted = CopyQuoted('\'');
        if (i_ >= in_.size() || in_[i_] != '!') {
            qualified_ = false;
            return;
        }
        const std::string_view inner = quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0);
        if (inner.find(':') != std::string_view::npos)
            throw ShiftRefused("a formula uses a reference across several sheets");
        // Doubled quotes are reduced to one, 'It''s' to It's, because the name is later compared
        // with the plain sheet name of the insertion.
        std::string name;
        for (size_t k = 0; k < inner.size(); ++k) {
            name += inner[k];
            if (inner[k] == '\'' && k + 1 < inner.size() && inner[k + 1] == '\'')
                ++k;
        }
        // A name in brackets inside the quotes ('[1]Sheet 1'!A1) is another workbook's sheet.
        SetQualifier(name, external || (!name.empty() && name[0] == '['));
        out_ += in_[i_++];
    }

    // External workbook index "[1]" or structured reference "Table1[[#This Row],[Col]]".
    void Bracketed() {
        // Counting the depth keeps nested groups together: "[[#This Row],[Col]]" runs through 1,
        // 2, 1, 2, 1, 0 and ends at the last bracket, so column names inside are never taken for
        // references.
        const size_t start = i_;
        int depth = 0;
        while (i_ < in_.size()) {
            const char c = in_[i_++];
            if (c == '[')
                ++depth;
            else if (c == ']' && --depth == 0)
                break;
        }
        out_.append(in_.substr(start, i_ - start));
        afterBracket_ = true;
    }

    // #REF!, #N/A, #DIV/0!, #NAME? ...: copied whole, so that "REF" is never read as a name.
    void ErrorLiteral() {
        const size_t start = i_++;
        while (i_ < in_.size() && (IsAsciiLetter(in_[i_]) || IsAsciiDigit(in_[i_]) ||
                                   in_[i_] == '/' || in_[i_] == '_'))
            ++i_;
        if (i_ < in_.size() && (in_[i_] == '!' || in_[i_] == '?'))
            ++i_;
        out_.append(in_.substr(start, i_ - start));
    }

    std::string_view ScanWord(size_t &pos) const {
        const size_t start = pos;
        while (pos < in_.size() && IsWordChar(in_[pos]))
            ++pos;
        return in_.substr(start, pos - start);
    }

    void Word(bool external) {
        size_t pos = i_;
        const std::string_view word = ScanWord(pos);
        const char next = pos < in_.size() ? in_[pos] : '\0';

        // Tested before any reference match, so a sheet called Q1 in "Q1!B5" is not shifted as a
        // cell.
        if (next == '!') {
            SetQualifier(std::string(word), external);
            out_.append(word);
            out_ += '!';
            i_ = pos + 1;
            return;
        }
        // A range has to be tried before a single cell, as only its second end may stay on the
        // last row. When the words form no range, as in "A1:INDEX(...)", A1 is handled alone below
        // and the colon is copied by the main loop.
        if (next == ':') {
            size_t after = pos + 1;
            const std::string_view second = ScanWord(after);
            if (!second.empty() && after < in_.size() && in_[after] == '!')
                throw ShiftRefused("a formula uses a reference across several sheets");
            if (Range(word, second)) {
                i_ = after;
                return;
            }
        }
        // A word before '(' is a function: LOG10 would otherwise pass for column LOG, row 10.
        if (next != '(') {
            if (const auto end = MatchRefEnd(word, true, true)) {
                WriteEnd(*end, ShiftedRow(end->row, false));
                i_ = pos;
                qualified_ = false;
                return;
            }
        }
        out_.append(word);
        i_ = pos;
        qualified_ = false;
    }

    // "A1:B5", "$3:$7" or "A:C"; false when the two words are not such a range.
    bool Range(std::string_view first, std::string_view second) {
        // Both ends must have the same shape, tried as cells, then rows only, then columns only.
        // Each end moves on its own: with a new row 5, "A3:B5" grows to "A3:B6" and "A6:B7"
        // becomes "A7:B8". Columns alone carry no row and are copied.
        for (const auto &[col, row] : {std::pair{true, true}, {false, true}, {true, false}}) {
            const auto a = MatchRefEnd(first, col, row);
            const auto b = MatchRefEnd(second, col, row);
            if (!a || !b)
                continue;
            if (!row) {
                out_.append(first);
                out_ += ':';
                out_.append(second);
            } else {
                WriteEnd(*a, ShiftedRow(a->row, false));
                out_ += ':';
                WriteEnd(*b, ShiftedRow(b->row, true));
            }
            qualified_ = false;
            return true;
        }
        return false;
    }

    uint32_t ShiftedRow(uint32_t row, bool rangeEnd) const {
        // Rows above the insertion return before the sheet is looked at, so an unqualified
        // reference in a defined name is refused only when it might have to move.
        if (row < insertion_.row)
            return row;
        const bool ownSheet =
            qualified_ ? !qualifierExternal_ && EqualsIgnoreCase(qualifier_, insertion_.sheet)
                       : unqualified_ == UnqualifiedRefs::OwnSheet;
        if (!qualified_ && unqualified_ == UnqualifiedRefs::Refuse)
            throw ShiftRefused("a defined name uses a reference without sheet name");
        if (!ownSheet)
            return row;
        if (row < MaxSheetRows)
            return row + 1;
        // A range that reaches the last row keeps reaching it; a cell there has nowhere to go.
        if (rangeEnd)
            return row;
        throw ShiftRefused("a formula refers to the last row of the sheet");
    }

    void WriteEnd(const RefEnd &end, uint32_t row) {
        out_.append(end.colPart);
        if (end.row == 0)
            return;
        out_.append(end.rowDollar);
        out_ += std::to_string(row);
    }

    void SetQualifier(std::string name, bool external) {
        qualifier_ = std::move(name);
        qualifierExternal_ = external;
        qualified_ = true;
    }

    std::string_view in_;
    const RowInsertion &insertion_;
    UnqualifiedRefs unqualified_;
    std::string out_;
    size_t i_ = 0;
    // qualifier_ and qualifierExternal_ have a meaning only while this is true; it is cleared once
    // the reference after the sheet name is written.
    bool qualified_ = false;
    bool qualifierExternal_ = false;
    bool afterBracket_ = false;
    std::string qualifier_;
};

} // namespace

std::string ShiftFormulaRows(std::string_view formula, const RowInsertion &insertion,
                             UnqualifiedRefs unqualified) {
    return Shifter(formula, insertion, unqualified).Run();
}

// Entries carry no sheet name, so OwnSheet alone decides that they move and the sheet of the
// insertion is never compared. With row 2, "A1:B2 D4" becomes "A1:B3 D5"; the space is copied like
// any other character.
std::string ShiftRangeList(std::string_view list, uint32_t row) {
    return ShiftFormulaRows(list, RowInsertion{row, {}}, UnqualifiedRefs::OwnSheet);
}

} // namespace kestrane
