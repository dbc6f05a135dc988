#include "ledger.h"

#include "atomic_file.h"
#include "ledger_schema.h"

#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <utility>

namespace kestrane::ledger {

namespace {

constexpr const char *InsertDevice =
    "INSERT INTO devices (cpu_id, station, port, attempt_token) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (cpu_id) DO NOTHING RETURNING 1";
constexpr const char *DeviceToken = "SELECT attempt_token FROM devices WHERE cpu_id = $1";
constexpr const char *ReleaseKeyOf =
    "SELECT outcome, encode(key, 'hex'), encode(wrapped_key, 'hex'), kek, release_limit "
    "FROM release_key($1, $2, $3)";
constexpr const char *SessionLives = "SELECT 1 FROM pg_stat_activity WHERE pid = $1";
constexpr const char *InsertAttempt =
    "INSERT INTO attempts (at, station, port, job, code, message, cpu_id, duration_ms, "
    "key_fingerprint, token, slot) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
    "ON CONFLICT (token) DO NOTHING";
constexpr const char *InsertKeyWrite =
    "INSERT INTO key_writes (written_at, station, port, cpu_id, key_fingerprint, outcome, token) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (token) DO NOTHING";

QByteArray Utf8(const QString &text) {
    return text.toUtf8();
}

PgParam Optional(const QString &text) {
    return text.isEmpty() ? PgParam() : PgParam(text.toUtf8());
}

QByteArray Time(const QDateTime &at) {
    return at.toUTC().toString(Qt::ISODateWithMs).toLatin1();
}

} // namespace

QByteArray NewToken() {
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.data()), sizeof words).toHex();
}

Ledger::Ledger(QString conninfo, QString station, LedgerBounds bounds)
    : conninfo_(std::move(conninfo)), label_(DescribeConninfo(conninfo_)),
      station_(std::move(station)), connection_(bounds) {}

void Ledger::Connect() {
    Connected();
}

void Ledger::KeepUnsettledIn(const QString &path) {
    unsettledFile_ = path;
    const std::filesystem::path file(path.toStdString());
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        const std::optional<std::string> text = ReadWholeFile(file, 16 * 1024 * 1024);
        if (!text)
            throw LedgerError(
                QStringLiteral("cannot read the unsettled records in %1").arg(path).toStdString());
        for (const QString &line : QString::fromStdString(*text).split(u'\n')) {
            // CPU ID, token, and the port, which may hold blanks.
            const QString cpuId = line.section(u' ', 0, 0);
            const QString token = line.section(u' ', 1, 1);
            const QString port = line.section(u' ', 2);
            if (!cpuId.isEmpty() && !token.isEmpty() && !unsettled_.contains(cpuId))
                unsettled_.insert(cpuId, {token.toLatin1(), port, true});
        }
    }
    SaveUnsettled();
}

std::vector<Settlement> Ledger::TakeSettlements() {
    return std::exchange(settlements_, {});
}

void Ledger::MarkUnsettled(const QString &cpuId, const Unsettled &record) {
    unsettled_.insert(cpuId, record);
    SaveUnsettled();
}

void Ledger::Settled(const QString &cpuId) {
    if (unsettled_.remove(cpuId) > 0)
        SaveUnsettled();
}

void Ledger::SaveUnsettled() {
    if (unsettledFile_.isEmpty())
        return;
    // One line a record: CPU ID, token and port.
    QString text;
    for (auto it = unsettled_.cbegin(); it != unsettled_.cend(); ++it)
        text += it.key() + u' ' + QString::fromLatin1(it->token) + u' ' + it->port + u'\n';
    try {
        const std::filesystem::path file(unsettledFile_.toStdString());
        if (!text.isEmpty()) {
            WriteFileAtomically(file, text.toStdString());
            return;
        }
        // Nothing left to settle: no file is left behind either.
        std::error_code error;
        if (!std::filesystem::remove(file, error) && error)
            throw std::runtime_error(error.message());
    } catch (const std::exception &error) {
        throw LedgerError(QStringLiteral("cannot keep the unsettled records in %1: %2")
                              .arg(unsettledFile_, QString::fromUtf8(error.what()))
                              .toStdString());
    }
}

PgConnection &Ledger::Connected() {
    if (connection_.IsOpen()) {
        if (AwaitsSession())
            SettleAll();
        return connection_;
    }
    connection_.Open(conninfo_);
    try {
        CheckSchema(connection_);
    } catch (...) {
        connection_.Close();
        throw;
    }
    Flush();
    SettleAll();
    return connection_;
}

void Ledger::SettleAll() {
    const QStringList ids = unsettled_.keys();
    for (const QString &cpuId : ids) {
        if (cpuId == recording_)
            continue;
        const Unsettled record = unsettled_.value(cpuId);
        QByteArray owner;
        try {
            // A backend left without waiting for its answer may still write the row (it may be
            // stopped, or wait for a lock): while it is there, a missing row proves nothing.
            if (record.session != 0 &&
                connection_.Exec(SessionLives, {QByteArray::number(record.session)}).Rows() > 0)
                continue;
            const PgResult found = connection_.Exec(DeviceToken, {Utf8(cpuId)});
            if (found.Rows() == 0) {
                Settled(cpuId);
                settlements_.push_back(
                    {cpuId, record.port, record.earlier, Settlement::Result::NotRecorded});
                continue;
            }
            owner = found.Value(0, 0);
        } catch (const LedgerError &) {
            return; // the next connection tries again
        }
        Settled(cpuId);
        // An earlier run's job ended before telling: the device comes back to be done again.
        if (owner == record.token && record.earlier)
            ownSettled_.insert(cpuId, record.token);
        settlements_.push_back({cpuId, record.port, record.earlier,
                                owner == record.token ? Settlement::Result::Recorded
                                                      : Settlement::Result::AlreadyThere});
    }
}

bool Ledger::AwaitsSession() const {
    return std::any_of(unsettled_.cbegin(), unsettled_.cend(),
                       [](const Unsettled &record) { return record.session != 0; });
}

template <typename Call> auto Ledger::Retried(Call &&call) {
    for (int attempt = 0;; ++attempt) {
        PgConnection &connection = Connected();
        try {
            return call(connection);
        } catch (const LedgerError &error) {
            // Only a session found gone is worth a second try: a server that did not answer in
            // time would most likely cost the caller the whole bound again.
            if (error.ErrorKind() != LedgerError::Kind::ConnectionLost || attempt > 0)
                throw;
        }
    }
}

Ledger::Recorded Ledger::Record(const QString &cpuId, const QString &port) {
    // The token of an earlier record of this ID whose answer was lost: a row that holds it
    // is that record's, so the same token makes the retry harmless.
    // The same holds for a record settled as ours before the device came back.
    const bool wasUnsettled = unsettled_.contains(cpuId);
    const QByteArray settled = ownSettled_.value(cpuId);
    const QByteArray token = wasUnsettled         ? unsettled_.value(cpuId).token
                             : !settled.isEmpty() ? settled
                                                  : NewToken();
    // On disk before the statement goes out: a run killed meanwhile leaves it to the next.
    MarkUnsettled(cpuId, {token, port, false, wasUnsettled ? unsettled_.value(cpuId).session : 0});
    // A new connection settles the others, not this one.
    recording_ = cpuId;
    const struct Done {
        QString &recording;
        ~Done() { recording.clear(); }
    } done{recording_};
    for (int attempt = 0; attempt < 2; ++attempt) {
        PgConnection *reached = nullptr;
        try {
            reached = &Connected();
        } catch (const LedgerError &error) {
            if (attempt == 0) {
                if (!wasUnsettled)
                    Settled(cpuId);
                throw;
            }
            throw LedgerError(std::string(error.what()) + "; whether " + cpuId.toStdString() +
                                  " was recorded is settled when the ledger is back",
                              error.ErrorKind(), error.SqlState());
        }
        PgConnection &connection = *reached;
        const int session = connection.BackendPid();
        try {
            const PgResult inserted =
                connection.Exec(InsertDevice, {Utf8(cpuId), Utf8(station_), Utf8(port), token});
            if (AfterRecordStatement)
                AfterRecordStatement(connection);
            if (!connection.IsOpen())
                continue;
            Recorded outcome = Recorded::New;
            if (inserted.Rows() == 0) {
                const PgResult owner = connection.Exec(DeviceToken, {Utf8(cpuId)});
                outcome = owner.Rows() == 1 && owner.Value(0, 0) == token ? Recorded::New
                                                                          : Recorded::Repeat;
            }
            Settled(cpuId);
            // Told now: a later record of the device in this run is a repeat.
            ownSettled_.remove(cpuId);
            return outcome;
        } catch (const LedgerError &error) {
            if (error.ErrorKind() == LedgerError::Kind::Refused) {
                // Refused by the server: this statement wrote nothing.
                if (!wasUnsettled)
                    Settled(cpuId);
                throw Explained(error);
            }
            // The server may still carry the insert out, and a second one now would wait for
            // its lock: it is settled once that backend is gone.
            if (error.Abandoned()) {
                unsettled_[cpuId].session = session;
                throw LedgerError(std::string(error.what()) + "; whether " + cpuId.toStdString() +
                                      " was recorded is settled when the ledger answers again",
                                  error.ErrorKind());
            }
        }
    }
    throw LedgerError(QStringLiteral("the connection to the ledger (%1) broke twice while "
                                     "recording %2; whether it was recorded is settled when the "
                                     "ledger is back")
                          .arg(label_, cpuId)
                          .toStdString(),
                      LedgerError::Kind::ConnectionLost);
}

KeyRelease Ledger::ReleaseKey(const QString &cpuId, const QString &port) {
    return Retried([&](PgConnection &connection) {
        const PgResult result = [&] {
            try {
                return connection.Exec(ReleaseKeyOf, {Utf8(cpuId), Utf8(station_), Utf8(port)});
            } catch (const LedgerError &error) {
                throw Explained(error);
            }
        }();
        const std::optional<KeyRelease::Outcome> outcome =
            result.Rows() == 1 ? OutcomeOfWord(QString::fromUtf8(result.Value(0, 0)))
                               : std::nullopt;
        if (!outcome)
            throw LedgerError("the ledger's release_key gave an answer this program does not "
                              "know: run kestrane-station ledger init, or use a newer "
                              "kestrane-station");
        KeyRelease release{*outcome, result.TakeHexSecret(0, 1),
                           QByteArray::fromHex(result.Value(0, 2)),
                           QString::fromUtf8(result.Value(0, 3)), result.Value(0, 4).toInt()};
        // A clear key came in libpq's buffer too: it is overwritten there. The release is
        // made whatever becomes of that: a failure now must not ask for it again.
        if (!release.key.isEmpty()) {
            try {
                connection.OverwriteInput();
            } catch (const LedgerError &) {
            }
        }
        return release;
    });
}

LedgerError Ledger::Explained(const LedgerError &error) const {
    // 42501 is also a missing grant: only a role that is not the station name is explained.
    const QString role = connection_.User();
    if (error.ErrorKind() != LedgerError::Kind::Refused || error.SqlState() != "42501" ||
        role.isEmpty() || role == station_)
        return error;
    return LedgerError(QStringLiteral("this station's ledger role %1 may only write rows of "
                                      "station %1: give --station %1 (the ledger said: %2)")
                           .arg(role, QString::fromUtf8(error.what()))
                           .toStdString(),
                       error.ErrorKind(), error.SqlState());
}

bool Ledger::AddAttempt(const AttemptRow &row) {
    const QByteArray token = NewToken();
    return Store(
        {[this, row, token](PgConnection &connection) {
             connection.Exec(InsertAttempt,
                             {Time(row.at), Utf8(station_), Utf8(row.port), Utf8(row.job),
                              Utf8(row.code), Utf8(row.message), Optional(row.cpuId),
                              QByteArray::number(row.durationMs), Optional(row.keyFingerprint),
                              token, Optional(row.slot)});
         },
         QStringList{row.port, row.job, row.code, row.cpuId.isEmpty() ? "-" : row.cpuId}.join(
             u' ')});
}

bool Ledger::AddKeyWrite(const KeyWriteRow &row) {
    const QByteArray token = NewToken();
    return Store(
        {[this, row, token](PgConnection &connection) {
             connection.Exec(InsertKeyWrite,
                             {Time(row.at), Utf8(station_), Utf8(row.port), Utf8(row.cpuId),
                              Utf8(row.keyFingerprint), Utf8(row.outcome), token});
         },
         QStringList{row.port, QStringLiteral("key write"), row.outcome, row.cpuId}.join(u' ')});
}

bool Ledger::WriteWaiting() {
    // A connection found broken while writing is made again once.
    for (int attempt = 0; attempt < 2 && !waiting_.empty(); ++attempt) {
        try {
            Connected();
            Flush();
        } catch (const LedgerError &) {
            return false;
        }
    }
    return waiting_.empty();
}

QStringList Ledger::WaitingRows() const {
    QStringList rows;
    for (const Write &write : waiting_)
        rows << write.what;
    return rows;
}

QStringList Ledger::UnsettledRecords() const {
    QStringList records;
    for (auto it = unsettled_.cbegin(); it != unsettled_.cend(); ++it)
        records << QStringLiteral("%1 (%2)").arg(it.key(), it.value().port);
    records.sort();
    return records;
}

bool Ledger::Store(Write write) {
    waiting_.push_back(std::move(write));
    // While the server is away the rows wait for the next job's connection: trying here too
    // would make a job that failed on it wait for the connection timeout twice.
    if (!connection_.IsOpen())
        return false;
    return WriteWaiting();
}

void Ledger::Flush() {
    while (!waiting_.empty() && connection_.IsOpen()) {
        try {
            waiting_.front().run(connection_);
        } catch (const LedgerError &error) {
            if (!connection_.IsOpen())
                return;
            // Refused by the server (a role without the right): holding it would stop every
            // row after it. Counted for the end of the run.
            ++refused_;
            lastRefusal_ = QString::fromUtf8(Explained(error).what());
        }
        waiting_.pop_front();
    }
}

} // namespace kestrane::ledger
