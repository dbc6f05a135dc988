#include "ledger/pg_connection.h"

#include <libpq-fe.h>

#include <QStringList>

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kestrane::ledger {

namespace {

// The parsed settings of conninfo, freed with their owner; null when it does not parse.
std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption *)> Parse(const QString &conninfo) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    // The parser's message may quote the text, and with it a password: it is not passed on.
    if (error)
        PQfreemem(error);
    return {options, PQconninfoFree};
}

// The server's notices ("relation already exists, skipping") are not the station's output.
void IgnoreNotice(void *, const char *) {}

// The server's and libpq's messages span lines and carry tabs ("...failed: ...\n\tIs the
// server running...?"): one line, blanks collapsed, for results, the log and the ledger's rows.
QString ResultMessage(pg_result *result) {
    return QString::fromUtf8(PQresultErrorMessage(result)).simplified();
}

bool Succeeded(const pg_result *result) {
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// The connect bound: connect_timeout in the text wins, read as libpq reads it (none at 0 or
// below, at least 2 s); -1 for none.
int ConnectBoundMs(const QString &conninfo, int boundMs) {
    const auto options = Parse(conninfo);
    for (const PQconninfoOption *option = options ? options.get() : nullptr;
         option && option->keyword; ++option) {
        if (qstrcmp(option->keyword, "connect_timeout") != 0 || !option->val || !*option->val)
            continue;
        bool number = false;
        const int seconds = QByteArray(option->val).trimmed().toInt(&number);
        if (!number)
            return boundMs;
        return seconds <= 0 ? -1 : std::max(seconds, 2) * 1000;
    }
    return boundMs;
}

QString Seconds(int ms) {
    return QString::number(ms / 1000.0, 'g', 6);
}

} // namespace

QString RefusedConninfo(const QString &conninfo) {
    const auto options = Parse(conninfo);
    if (!options)
        return QStringLiteral("the ledger connection text is neither a postgresql:// URI nor "
                              "key=value settings");
    for (const PQconninfoOption *option = options.get(); option->keyword; ++option) {
        if (QByteArray(option->keyword).contains("password") && option->val && *option->val)
            return QStringLiteral("the ledger connection text holds a password: give it in "
                                  "~/.pgpass, PGPASSFILE or PGPASSWORD instead");
    }
    return {};
}

namespace {

// The server answered the start-up and would not let the role in: a password missing or wrong,
// no pg_hba.conf line for it, an unknown role or database, no right to connect. libpq gives no
// SQLSTATE for a failed start, so the server's words tell (in English unless its lc_messages
// says otherwise; then the failure stays "cannot reach", as before).
bool LoginRefused(PGconn *conn) {
    if (PQconnectionNeedsPassword(conn))
        return true;
    const QByteArray message(PQerrorMessage(conn));
    for (const char *marker :
         {"authentication failed", "no pg_hba.conf entry", "pg_hba.conf rejects", "does not exist",
          "permission denied for database", "no password supplied"})
        if (message.contains(marker))
            return true;
    return false;
}

} // namespace

QString DescribeConninfo(const QString &conninfo) {
    const auto options = Parse(conninfo);
    if (!options)
        return QStringLiteral("(unreadable connection text)");
    QStringList parts;
    for (const PQconninfoOption *option = options.get(); option->keyword; ++option) {
        if (!option->val || !*option->val || QByteArray(option->keyword).contains("password"))
            continue;
        parts << QStringLiteral("%1=%2").arg(QLatin1String(option->keyword),
                                             QString::fromUtf8(option->val));
    }
    return parts.isEmpty() ? QStringLiteral("(libpq defaults)") : parts.join(u' ');
}

QString ConninfoUser(const QString &conninfo) {
    const auto options = Parse(conninfo);
    if (!options)
        return {};
    for (const PQconninfoOption *option = options.get(); option->keyword; ++option)
        if (qstrcmp(option->keyword, "user") == 0 && option->val && *option->val)
            return QString::fromUtf8(option->val);
    if (const QByteArray user = qgetenv("PGUSER"); !user.isEmpty())
        return QString::fromUtf8(user);
    const passwd *account = ::getpwuid(::geteuid());
    return account ? QString::fromUtf8(account->pw_name) : QString();
}

PgResult::PgResult(pg_result *result) : result_(result, PQclear) {}

int PgResult::Rows() const {
    return PQntuples(result_.get());
}

QByteArray PgResult::Value(int row, int col) const {
    return QByteArray(PQgetvalue(result_.get(), row, col), PQgetlength(result_.get(), row, col));
}

QByteArray PgResult::TakeHexSecret(int row, int col) const {
    char *text = PQgetvalue(result_.get(), row, col);
    const int length = PQgetlength(result_.get(), row, col);
    if (!text || length <= 0)
        return {};
    // fromRawData: the hex text itself is never copied.
    QByteArray bytes = QByteArray::fromHex(QByteArray::fromRawData(text, length));
    explicit_bzero(text, size_t(length));
    return bytes;
}

bool PgResult::IsNull(int row, int col) const {
    return PQgetisnull(result_.get(), row, col) != 0;
}

int PgResult::Affected() const {
    return QByteArray(PQcmdTuples(result_.get())).toInt();
}

class PgConnection::Deadline {
public:
    using Clock = std::chrono::steady_clock;
    // ms < 0: no bound.
    explicit Deadline(int ms) : ms_(ms), end_(Clock::now() + std::chrono::milliseconds(ms)) {}
    int Ms() const { return ms_; }
    // What is left for poll(): -1 without a bound, 0 once passed, rounded up.
    int LeftMs() const {
        if (ms_ < 0)
            return -1;
        const auto left = end_ - Clock::now();
        if (left <= Clock::duration::zero())
            return 0;
        return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

private:
    int ms_;
    Clock::time_point end_;
};

PgConnection::~PgConnection() {
    Close();
}

void PgConnection::Open(const QString &conninfo) {
    Close();
    described_ = DescribeConninfo(conninfo);
    Connect(conninfo, Deadline(ConnectBoundMs(conninfo, bounds_.connectMs)));
    // From here on no libpq call waits for the socket: the waits are ours, under deadlines,
    // and PQfinish cannot hang on a send either.
    if (PQsetnonblocking(conn_, 1) != 0)
        Unreachable(QString::fromUtf8(PQerrorMessage(conn_)).simplified(),
                    LedgerError::Kind::Unreachable);
    PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
}

void PgConnection::Connect(const QString &conninfo, const Deadline &deadline) {
    const QByteArray text = conninfo.toUtf8();
    // Settings before dbname are defaults; what the expanded text gives wins over them.
    const char *const keywords[] = {
        "application_name", "keepalives",       "keepalives_idle", "keepalives_interval",
        "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
    const char *const values[] = {"kestrane-station",     DefaultKeepalives,
                                  DefaultKeepalivesIdleS, DefaultKeepalivesIntervalS,
                                  DefaultKeepalivesCount, DefaultTcpUserTimeoutMs,
                                  text.constData(),       nullptr};
    conn_ = PQconnectStartParams(keywords, values, 1);
    if (!conn_)
        Unreachable(QStringLiteral("out of memory"), LedgerError::Kind::Unreachable);
    // As libpq's own loop: start as if the last poll asked to write.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED || PQstatus(conn_) == CONNECTION_BAD)
            Unreachable(QString::fromUtf8(PQerrorMessage(conn_)).simplified(),
                        LoginRefused(conn_) ? LedgerError::Kind::LoginRefused
                                            : LedgerError::Kind::Unreachable);
        const Waited waited = Wait(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (waited == Waited::Late)
            Unreachable(QStringLiteral("no answer within %1 s").arg(Seconds(deadline.Ms())),
                        LedgerError::Kind::Unreachable);
        if (waited == Waited::Interrupted)
            Unreachable(QStringLiteral("the wait was interrupted"), LedgerError::Kind::Interrupted);
        state = PQconnectPoll(conn_);
    }
}

void PgConnection::Unreachable(const QString &reason, LedgerError::Kind kind) {
    Close();
    if (kind == LedgerError::Kind::LoginRefused)
        throw LedgerError(QStringLiteral("the ledger (%1) refused the login: %2; check the user "
                                         "and database in the URI, the role's password "
                                         "(~/.pgpass with mode 0600, PGPASSFILE or PGPASSWORD) "
                                         "and the server's pg_hba.conf")
                              .arg(described_, reason)
                              .toStdString(),
                          kind);
    throw LedgerError(
        QStringLiteral("cannot reach the ledger (%1): %2").arg(described_, reason).toStdString(),
        kind);
}

void PgConnection::CancelStatement() {
    PGcancel *cancel = conn_ ? PQgetCancel(conn_) : nullptr;
    if (!cancel)
        return;
    // PQcancel makes a connection of its own and waits for the server, with no bound of ours:
    // on a thread of its own, so that a path that froze holds up nothing here.
    std::thread([cancel] {
        char error[256];
        PQcancel(cancel, error, sizeof error);
        PQfreeCancel(cancel);
    }).detach();
}

void PgConnection::Close() {
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
}

bool PgConnection::IsOpen() const {
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

int PgConnection::BackendPid() const {
    return conn_ ? PQbackendPID(conn_) : 0;
}

QString PgConnection::User() const {
    return conn_ ? QString::fromUtf8(PQuser(conn_)) : QString();
}

QByteArray PgConnection::Setting(const char *keyword) const {
    if (!conn_ || QByteArray(keyword).contains("password"))
        return {};
    const std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption *)> options(PQconninfo(conn_),
                                                                                  PQconninfoFree);
    for (const PQconninfoOption *option = options.get(); option && option->keyword; ++option) {
        if (qstrcmp(option->keyword, keyword) == 0)
            return QByteArray(option->val);
    }
    return {};
}

PgConnection::Waited PgConnection::Wait(short events, const Deadline &deadline,
                                        short *ready) const {
    pollfd watched[2] = {{PQsocket(conn_), events, 0},
                         {interrupter_ ? interrupter_->Fd() : -1, POLLIN, 0}};
    for (;;) {
        const int count = ::poll(watched, interrupter_ ? 2 : 1, deadline.LeftMs());
        if (count < 0 && errno == EINTR)
            continue;
        // A socket libpq gave up (or a poll that failed) is libpq's to report on its next call.
        if (count < 0)
            return Waited::Ready;
        if (watched[1].revents != 0)
            return Waited::Interrupted;
        if (count == 0)
            return Waited::Late;
        if (ready)
            *ready = watched[0].revents;
        return Waited::Ready;
    }
}

short PgConnection::AwaitSocket(short events, const Deadline &deadline, const QString &what) {
    short ready = 0;
    const Waited waited = Wait(events, deadline, &ready);
    if (waited == Waited::Ready)
        return ready;
    // The session is of no use now: its answer may still come, after anything sent next. The
    // server is told to cancel what it was given, so that what this side gave up on does not
    // take effect later (a backend that was stopped takes the cancel when it runs again).
    CancelStatement();
    Close();
    lastState_.clear();
    const bool late = waited == Waited::Late;
    throw LedgerError(
        QStringLiteral("ledger %1 failed (connection closed): %2")
            .arg(what, late ? QStringLiteral("the ledger (%1) did not answer within %2 s")
                                  .arg(described_, Seconds(deadline.Ms()))
                            : QStringLiteral("the wait for the ledger (%1) was interrupted")
                                  .arg(described_))
            .toStdString(),
        late ? LedgerError::Kind::NoAnswer : LedgerError::Kind::Interrupted);
}

pg_result *PgConnection::Await(const QString &what) {
    const Deadline deadline(bounds_.statementMs);
    for (;;) {
        const int unsent = PQflush(conn_);
        if (unsent < 0)
            Fail(what, nullptr);
        if (unsent == 0)
            break;
        // The server may be sending while it reads: take that in, or both sides wait.
        const short ready = AwaitSocket(POLLIN | POLLOUT, deadline, what);
        if ((ready & POLLIN) && !PQconsumeInput(conn_))
            Fail(what, nullptr);
    }
    std::unique_ptr<pg_result, void (*)(pg_result *)> kept(nullptr, PQclear);
    for (;;) {
        while (PQisBusy(conn_)) {
            AwaitSocket(POLLIN, deadline, what);
            if (!PQconsumeInput(conn_))
                Fail(what, nullptr);
        }
        // Not busy: the result is in libpq's buffer, so this returns at once.
        pg_result *result = PQgetResult(conn_);
        if (!result)
            return kept.release();
        // The first failure is the one to report; the results after it say nothing more.
        if (kept && !Succeeded(kept.get()))
            PQclear(result);
        else
            kept.reset(result);
    }
}

void PgConnection::Fail(const QString &what, pg_result *result) {
    lastState_ = result ? QByteArray(PQresultErrorField(result, PG_DIAG_SQLSTATE)) : QByteArray();
    QString reason = result ? ResultMessage(result) : QString();
    if (reason.isEmpty() && conn_)
        reason = QString::fromUtf8(PQerrorMessage(conn_)).simplified();
    if (result)
        PQclear(result);
    // After a server restart libpq may still call the connection good: a failure without an
    // SQLSTATE (libpq's own, "server closed the connection unexpectedly"), of class 08 or an
    // administrator's shutdown (57P01 to 57P03) means the session is gone, so that callers
    // connect again instead of failing every statement on it.
    if (lastState_.isEmpty() || lastState_.startsWith("08") || lastState_ == "57P01" ||
        lastState_ == "57P02" || lastState_ == "57P03")
        Close();
    const bool open = IsOpen();
    throw LedgerError(QStringLiteral("ledger %1 failed%2: %3")
                          .arg(what, open ? QString() : QStringLiteral(" (connection lost)"),
                               reason.isEmpty() ? QStringLiteral("no answer") : reason)
                          .toStdString(),
                      open ? LedgerError::Kind::Refused : LedgerError::Kind::ConnectionLost,
                      lastState_);
}

PgResult PgConnection::Exec(const char *sql, const std::vector<PgParam> &params) {
    if (!conn_)
        throw LedgerError("the ledger is not connected", LedgerError::Kind::ConnectionLost);
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const PgParam &param : params)
        values.push_back(param ? param->constData() : nullptr);
    const QString what = QStringLiteral("statement");
    if (!PQsendQueryParams(conn_, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr,
                           0))
        Fail(what, nullptr);
    pg_result *result = Await(what);
    if (!result || !Succeeded(result))
        Fail(what, result);
    lastState_.clear();
    return PgResult(result);
}

void PgConnection::OverwriteInput() {
    // Far more than an answer of a few short columns takes.
    Exec("SELECT repeat('-', 4096)");
}

void PgConnection::ExecScript(const char *sql) {
    if (!conn_)
        throw LedgerError("the ledger is not connected", LedgerError::Kind::ConnectionLost);
    const QString what = QStringLiteral("script");
    if (!PQsendQuery(conn_, sql))
        Fail(what, nullptr);
    pg_result *result = Await(what);
    if (!result || !Succeeded(result))
        Fail(what, result);
    lastState_.clear();
    PQclear(result);
}

} // namespace kestrane::ledger
