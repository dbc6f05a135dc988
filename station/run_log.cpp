#include "run_log.h"

#include "output.h"

#include <QDateTime>
#include <QJsonDocument>

#include <unistd.h>

namespace kestrane::station {

bool RunLog::Open(const QString &path) {
    file_.setFileName(path);
    if (file_.open(QIODevice::WriteOnly | QIODevice::Append))
        return true;
    error_ = QStringLiteral("cannot open the log %1: %2").arg(path, file_.errorString());
    return false;
}

bool RunLog::Append(const JobResult &result, const QString &station) {
    QJsonObject object = ResultObject(result, station);
    object.insert("time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    if (!result.keyFingerprint.isEmpty())
        object.insert("key_fingerprint", result.keyFingerprint);
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    // A result that is not on disk is untracked work: the write, the flush and the sync must
    // all succeed.
    if (file_.write(line) != line.size() || !file_.flush() || ::fsync(file_.handle()) != 0) {
        error_ = QStringLiteral("cannot write the log %1: %2")
                     .arg(file_.fileName(), file_.errorString());
        return false;
    }
    return true;
}

} // namespace kestrane::station
