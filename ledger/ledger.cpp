#include "ledger/ledger.h"

#include "ledger/ledger_schema.h"
#include "workbook/atomic_file.h"

#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <utility>

namespace kestrane::ledger {

namespace {

// Every write goes through the ledger's functions: the station's role holds no table
// privilege that writes.
constexpr const char *InsertDevice = "SELECT record_device($1, $2, $3, $4)";
constexpr const char *DeviceToken = "SELECT attempt_token FROM devices WHERE cpu_id = $1";
constexpr const char *ReleaseKeyOf =
    "SELECT outcome, release, release_limit FROM release_key($1, $2, $3, $4)";
constexpr const char *ReleaseKept = "SELECT release_kept($1)";
constexpr const char *ReleasedKeyOf =
    "SELECT encode(key, 'hex'), encode(wrapped_key, 'hex'), kek FROM released_key($1, $2)";
constexpr const char *KekCheckOf = "SELECT kek, encode(wrapped, 'hex') FROM kek_check()";
constexpr const char *SessionLives = "SELECT 1 FROM pg_stat_activity WHERE pid = $1";
constexpr const char *InsertAttempt =
    "SELECT add_attempt($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
constexpr const char *InsertKeyWrite = "SELECT add_key_write($1, $2, $3, $4, $5, $6, $7)";

// The longest message the ledger keeps of an attempt.
constexpr qsizetype MessageChars = 2000;

// A message as the ledger takes it: control characters (a device's or a server's) shown as
// \xHH, and cut to the length the ledger keeps.
QString MessageText(const QString &message) {
    QString text;
    for (const QChar c : message) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            text += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            text += c;
    }
    return text.left(MessageChars);
}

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
    } catch (const LedgerError &error) {
        if (error.ErrorKind() != LedgerError::Kind::Refused) {
            connection_.Close();
            throw;
        }
        // A role that may not even read the schema's version is told what it lacks.
        const LedgerError told = Explained(error);
        connection_.Close();
        throw told;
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
            if (inserted.Rows() != 1 || inserted.Value(0, 0) != "t") {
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
    // The first step counts the release and commits it (a statement of its own); the key comes
    // with the second, which the ledger answers only for a committed release.
    const QByteArray request = NewToken();
    QByteArray token;
    KeyRelease release = Retried([&](PgConnection &connection) {
        const PgResult result = [&] {
            try {
                return connection.Exec(ReleaseKeyOf,
                                       {Utf8(cpuId), Utf8(station_), Utf8(port), request});
            } catch (const LedgerError &error) {
                if (error.Abandoned())
                    abandoned_.push_back({cpuId, port, request});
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
        token = result.Value(0, 1);
        return KeyRelease{*outcome, {}, {}, {}, result.Value(0, 2).toInt()};
    });
    if (release.outcome != KeyRelease::Outcome::Released)
        return release;
    try {
        PgConnection &connection = Connected();
        PgResult key = connection.Exec(ReleasedKeyOf, {token, Utf8(station_)});
        if (key.Rows() != 1)
            throw LedgerError("the ledger's released_key gave no key for a release");
        release.key = key.TakeHexSecret(0, 0);
        release.wrapped = QByteArray::fromHex(key.Value(0, 1));
        release.kek = QString::fromUtf8(key.Value(0, 2));
        // A clear key came in libpq's buffer too: it is overwritten there. The release is
        // made whatever becomes of that: a failure now must not ask for it again.
        if (!release.key.isEmpty()) {
            try {
                connection.OverwriteInput();
            } catch (const LedgerError &) {
            }
        }
    } catch (const LedgerError &error) {
        throw LedgerError(QStringLiteral("the ledger released the key of CPU ID %1 (the release "
                                         "counts) but did not give it: %2")
                              .arg(cpuId, QString::fromUtf8(Explained(error).what()))
                              .toStdString(),
                          error.ErrorKind(), error.SqlState());
    }
    return release;
}

KekCheck Ledger::ReadKekCheck() {
    return Retried([&](PgConnection &connection) {
        try {
            const PgResult result = connection.Exec(KekCheckOf);
            return KekCheck{QString::fromUtf8(result.Value(0, 0)),
                            QByteArray::fromHex(result.Value(0, 1))};
        } catch (const LedgerError &error) {
            throw Explained(error);
        }
    });
}

QStringList Ledger::AbandonedReleases() {
    QStringList lines;
    std::vector<Abandoned> left;
    for (const Abandoned &release : abandoned_) {
        QString what;
        try {
            const PgResult kept = Connected().Exec(ReleaseKept, {release.request});
            const QString outcome = QString::fromUtf8(kept.Value(0, 0));
            what = kept.IsNull(0, 0)
                       ? QStringLiteral("was cancelled by the ledger: it did not count")
                   : outcome == QLatin1String("released")
                       ? QStringLiteral("was carried out by the ledger after all: it counts as "
                                        "one of the device's releases, and no key was written")
                       : QStringLiteral("was kept by the ledger after all, as refused (%1)")
                             .arg(outcome);
        } catch (const LedgerError &) {
            left.push_back(release);
            what = QStringLiteral("was sent a cancel; whether the ledger still kept it is not "
                                  "known (the ledger could not be asked)");
        }
        lines << QStringLiteral("the key release of CPU ID %1 (port %2) that this run gave up "
                                "on %3")
                     .arg(release.cpuId, release.port, what);
    }
    abandoned_ = std::move(left);
    return lines;
}

LedgerError Ledger::Explained(const LedgerError &error) const {
    if (error.ErrorKind() != LedgerError::Kind::Refused)
        return error;
    const QString role = connection_.User();
    const QString said = QString::fromUtf8(error.what());
    // KS001: the ledger's own refusal of a row of a station other than the session's role.
    if (error.SqlState() == "KS001" && !role.isEmpty())
        return LedgerError(QStringLiteral("this station's ledger role %1 may only write rows of "
                                          "station %1: give --station %1, or leave --station out "
                                          "(the ledger said: %2)")
                               .arg(role, said)
                               .toStdString(),
                           error.ErrorKind(), error.SqlState());
    // 42501: no right to a function or table at all.
    if (error.SqlState() == "42501" && !role.isEmpty())
        return LedgerError(QStringLiteral("the ledger role %1 lacks the station group's rights "
                                          "(the ledger said: %2): the ledger's administrator "
                                          "grants them with GRANT kestrane_station TO \"%1\"")
                               .arg(role, said)
                               .toStdString(),
                           error.ErrorKind(), error.SqlState());
    return error;
}

bool Ledger::AddAttempt(const AttemptRow &row) {
    const QByteArray token = NewToken();
    return Store(
        {[this, row, token](PgConnection &connection) {
             connection.Exec(InsertAttempt,
                             {Time(row.at), Utf8(station_), Utf8(row.port), Utf8(row.job),
                              Utf8(row.code), Utf8(MessageText(row.message)), Optional(row.cpuId),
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
