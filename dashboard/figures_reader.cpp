/*
 * Answers reads of a window over one ledger connection that stays open between calls and is
 * opened, with its schema checked, when found closed. A LedgerError closes it and becomes a 503
 * answer. reachable_ remembers the last outcome, so that changed_ hears only of changes: the
 * error's text when the ledger is lost, an empty text when it is back.
 */
#include "dashboard/figures_reader.h"

#include "ledger/ledger_schema.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kestrane::station {

QByteArray ErrorJson(const QString &code, const QString &message) {
    return QJsonDocument(QJsonObject{{"error", code}, {"message", message}})
        .toJson(QJsonDocument::Compact);
}

FiguresReader::FiguresReader(QString conninfo, ledger::LedgerBounds bounds,
                             std::function<void(const QString &)> changed)
    : conninfo_(std::move(conninfo)), changed_(std::move(changed)), connection_(bounds) {
    connection_.SetInterrupter(&interrupter_);
}

FiguresAnswer FiguresReader::Read(const ledger::Window &window) {
    // Held through the whole read and the changed_ call, so that threads take turns on the one
    // connection.
    const std::lock_guard lock(mutex_);
    FiguresAnswer answer;
    try {
        if (!connection_.IsOpen()) {
            connection_.Open(conninfo_);
            ledger::CheckSchema(connection_);
        }
        ledger::Figures figures = ledger::ReadFigures(connection_, window, DashboardRecentResults);
        // Bounding comes before the conversion, so that the JSON is never built from lists of
        // unlimited length.
        const bool cut = BoundFigures(figures);
        QJsonObject json = ledger::FiguresJson(figures);
        json.insert(QStringLiteral("cut"), cut);
        answer.body = QJsonDocument(json).toJson(QJsonDocument::Compact);
    } catch (const ledger::LedgerError &error) {
        // Whatever failed, the next request starts on a new session: one that broke may still
        // look open to libpq, and a ledger of another schema may have been upgraded since.
        connection_.Close();
        const QString why = QString::fromUtf8(error.what());
        if (changed_ && reachable_)
            changed_(why);
        reachable_ = false;
        return {503, ErrorJson(QStringLiteral("ledger_error"), why)};
    }
    if (changed_ && !reachable_)
        changed_({});
    reachable_ = true;
    return answer;
}

} // namespace kestrane::station
