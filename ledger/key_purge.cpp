#include "ledger/key_purge.h"

#include <QStringList>

#include <chrono>
#include <thread>

namespace kestrane::ledger {

namespace {

// A transaction id taken now: every snapshot taken before it committed is older. Those of other
// databases hold nothing of this one's tables back.
constexpr const char *NewXact = "SELECT pg_current_xact_id()";
constexpr const char *Holders =
    "SELECT pid, coalesce(usename, ''), coalesce(application_name, '') FROM pg_stat_activity "
    "WHERE pid <> pg_backend_pid() AND datname = current_database() "
    "AND ((backend_xmin IS NOT NULL AND age(backend_xmin) >= age($1::xid8::xid)) "
    "OR (backend_xid IS NOT NULL AND age(backend_xid) >= age($1::xid8::xid))) ORDER BY pid";

constexpr std::chrono::milliseconds PollEvery{100};

QString HoldersText(const std::vector<SnapshotHolder> &holders) {
    QStringList texts;
    for (const SnapshotHolder &holder : holders)
        texts << HolderText(holder);
    return texts.join(QStringLiteral(", "));
}

// The sessions of connection's database, other than its own, whose oldest snapshot or
// transaction began before xact.
std::vector<SnapshotHolder> HoldersOlderThan(PgConnection &connection, const QByteArray &xact) {
    const PgResult found = connection.Exec(Holders, {xact});
    std::vector<SnapshotHolder> holders;
    for (int i = 0; i < found.Rows(); ++i)
        holders.push_back({found.Value(i, 0).toInt(), QString::fromUtf8(found.Value(i, 1)),
                           QString::fromUtf8(found.Value(i, 2))});
    return holders;
}

} // namespace

QString HolderText(const SnapshotHolder &holder) {
    return QStringLiteral("pid %1 (role %2, application %3)")
        .arg(holder.pid)
        .arg(holder.role.isEmpty() ? QStringLiteral("unknown") : holder.role,
             holder.application.isEmpty() ? QStringLiteral("none") : holder.application);
}

void PurgeOldKeyRows(PgConnection &connection, int waitMs,
                     const std::function<void(const std::vector<SnapshotHolder> &)> &onWait) {
    // A statement of its own: its transaction commits at once, after everything before it.
    const QByteArray xact = connection.Exec(NewXact).Value(0, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    bool told = false;
    for (;;) {
        const std::vector<SnapshotHolder> holders = HoldersOlderThan(connection, xact);
        if (holders.empty())
            break;
        if (std::chrono::steady_clock::now() >= end)
            throw LedgerError(
                QStringLiteral("the keys are wrapped, but the old clear copies stay in the files "
                               "of the table keys while these sessions can still see them: %1; "
                               "end their transactions (or the sessions, SELECT "
                               "pg_terminate_backend(PID)) and run ledger init --kek again, "
                               "which then rewrites the table")
                    .arg(HoldersText(holders))
                    .toStdString(),
                LedgerError::Kind::Local);
        if (!told && onWait)
            onWait(holders);
        told = true;
        std::this_thread::sleep_for(PollEvery);
    }
    // Table and indexes written anew from the rows live now; the old files are emptied when
    // the rewrite commits.
    connection.Exec("VACUUM FULL keys");
}

} // namespace kestrane::ledger
