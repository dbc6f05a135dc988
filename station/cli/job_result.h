#pragma once
// The outcome of one job on one port.

#include "seams/outcome.h"
#include "station/cli/result_codes.h"

#include <QMetaType>
#include <QString>

namespace kestrane::station {

struct JobResult {
    QString port;
    QString job;
    ResultCode code = ResultCode::PortError; // never success unless set so
    QString message;                         // the window's text for the same outcome
    QString cpuId;                           // uppercase hex; empty when unknown
    qint64 durationMs = 0;
    QString keyFingerprint;          // write-key only; never the key
    Outcome outcome = Outcome::None; // how the engine ended it; None when it did not
    QString slot;                    // the port's fixture slot; empty when it has none
    bool Ok() const { return code == ResultCode::Ok; }
};

} // namespace kestrane::station

Q_DECLARE_METATYPE(kestrane::station::JobResult)
