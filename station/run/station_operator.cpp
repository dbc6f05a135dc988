/*
 * Both kinds of box end in Answer(), which keeps the text for LastBox() and replies at once,
 * without waiting for anyone; caption and icon are dropped. Clear() empties both kept texts
 * without calling OnStatus.
 */
#include "station/run/station_operator.h"

namespace kestrane::station {

void StationOperator::SetStatus(const QString &text) {
    status_ = text;
    if (OnStatus)
        OnStatus(text);
}

BoxAnswer StationOperator::AppMessageBox(const QString &text, const QString &, BoxIcon,
                                         BoxButtons buttons) {
    return Answer(text, buttons);
}

BoxAnswer StationOperator::PlainMessageBox(const QString &text, const QString &, BoxIcon,
                                           BoxButtons buttons) {
    return Answer(text, buttons);
}

BoxAnswer StationOperator::Answer(const QString &text, BoxButtons buttons) {
    lastBox_ = text;
    return buttons == BoxButtons::YesNo ? BoxAnswer::No : BoxAnswer::Ok;
}

void StationOperator::Clear() {
    status_.clear();
    lastBox_.clear();
}

} // namespace kestrane::station
