#include "pg_connection.h"

#include <libpq-fe.h>

#include <QStringList>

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

PgResult::PgResult(pg_result *result) : result_(result, PQclear) {}

int PgResult::Rows() const {
    return PQntuples(result_.get());
}

QByteArray PgResult::Value(int row, int col) const {
    return QByteArray(PQgetvalue(result_.get(), row, col), PQgetlength(result_.get(), row, col));
}

bool PgResult::IsNull(int row, int col) const {
    return PQgetisnull(result_.get(), row, col) != 0;
}

int PgResult::Affected() const {
    return QByteArray(PQcmdTuples(result_.get())).toInt();
}

PgConnection::~PgConnection() {
    Close();
}

void PgConnection::Open(const QString &conninfo) {
    Close();
    described_ = DescribeConninfo(conninfo);
    const QByteArray text = conninfo.toUtf8();
    const QByteArray timeout = QByteArray::number(DefaultConnectTimeoutS);
    // Settings before dbname are defaults; what the expanded text gives wins over them.
    const char *const keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char *const values[] = {timeout.constData(), "kestrane-station", text.constData(),
                                  nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) {
        PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
        return;
    }
    const QString reason = conn_ ? QString::fromUtf8(PQerrorMessage(conn_)).simplified()
                                 : QStringLiteral("out of memory");
    Close();
    throw LedgerError(
        QStringLiteral("cannot reach the ledger (%1): %2").arg(described_, reason).toStdString());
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
    const QString lost = IsOpen() ? QString() : QStringLiteral(" (connection lost)");
    throw LedgerError(QStringLiteral("ledger %1 failed%2: %3")
                          .arg(what, lost, reason.isEmpty() ? QStringLiteral("no answer") : reason)
                          .toStdString());
}

PgResult PgConnection::Exec(const char *sql, const std::vector<PgParam> &params) {
    if (!conn_)
        throw LedgerError("the ledger is not connected");
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const PgParam &param : params)
        values.push_back(param ? param->constData() : nullptr);
    pg_result *result =
        PQexecParams(conn_, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        Fail(QStringLiteral("statement"), result);
    lastState_.clear();
    return PgResult(result);
}

void PgConnection::ExecScript(const char *sql) {
    if (!conn_)
        throw LedgerError("the ledger is not connected");
    pg_result *result = PQexec(conn_, sql);
    if (!result || PQresultStatus(result) != PGRES_COMMAND_OK)
        Fail(QStringLiteral("script"), result);
    lastState_.clear();
    PQclear(result);
}

} // namespace kestrane::ledger
