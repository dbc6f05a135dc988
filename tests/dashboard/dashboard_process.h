#pragma once
// kestrane-station ledger dashboard started by a test on a free loopback port, a plain HTTP
// client over a raw socket (so that a test sends exactly the bytes it means, malformed ones
// too), and a small line of stations put into a ledger.

#include "ledger/ledger_schema.h"
#include "ledger/pg_connection.h"
#include "tests/common/pg_cluster.h"
#include "tests/common/pg_ledger.h"
#include "tests/station/station_process.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace kestrane::test {

// The server's limits at a fifth: a silent client is let go within a second or two, and a
// loaded machine still serves a client that talks at once.
inline const QStringList FastLimits{QStringLiteral("KESTRANE_STATION_TIMER_SCALE=0.2")};

struct HttpReply {
    int status = 0;                       // 0: the connection ended without an answer
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QJsonObject Json() const { return QJsonDocument::fromJson(body).object(); }
};

// A socket bound to the loopback address source (127.0.0.1 unless given), so that a test can
// play many clients of their own addresses; -1 when it cannot be had.
inline int LoopbackSocket(const char *source = nullptr, int flags = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0 || !source)
        return fd;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends request as it is to 127.0.0.1:port and reads one answer: the head, then as many bytes
// as Content-Length says (none for HEAD). A send the server cut short is no failure: its
// answer is read all the same. untilClosed: every byte until the server closes, as the body.
// source: the client's loopback address.
inline HttpReply Exchange(quint16 port, const QByteArray &request, bool head = false,
                          int timeoutMs = 15000, bool untilClosed = false,
                          const char *source = nullptr) {
    HttpReply reply;
    const int fd = LoopbackSocket(source);
    if (fd < 0)
        return reply;
    const std::unique_ptr<int, void (*)(int *)> closer(new int(fd), [](int *f) {
        ::close(*f);
        delete f;
    });
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return reply;
    for (qsizetype sent = 0; sent < request.size();) {
        const ssize_t n =
            ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    QByteArray bytes;
    qsizetype headEnd = -1;
    qint64 length = -1;
    for (;;) {
        if (untilClosed) {
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            bytes.append(buffer, n);
            continue;
        }
        if (headEnd < 0 && (headEnd = bytes.indexOf("\r\n\r\n")) >= 0) {
            const QList<QByteArray> lines = bytes.left(headEnd).split('\n');
            reply.status = lines.first().split(' ').value(1).toInt();
            for (const QByteArray &line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                reply.headers.insert(line.left(colon).trimmed().toLower(),
                                     line.mid(colon + 1).trimmed());
            }
            length = head ? 0 : reply.headers.value("content-length", "-1").toLongLong();
        }
        if (headEnd >= 0 && length >= 0 && bytes.size() - headEnd - 4 >= length)
            break;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        bytes.append(buffer, n);
    }
    if (untilClosed)
        reply.body = bytes;
    else if (headEnd < 0)
        reply.status = 0;
    else
        reply.body = bytes.mid(headEnd + 4);
    return reply;
}

// A GET (or another method) of target with the usual headers, the connection closed after.
inline HttpReply Get(quint16 port, const QByteArray &target,
                     const QByteArray &method = QByteArrayLiteral("GET")) {
    return Exchange(
        port, method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        method == "HEAD");
}

// Connections that send part of a request head and then nothing, held open until the object
// goes; from `addresses` addresses 127.0.net.1... in turn.
class SlowClients {
public:
    SlowClients(quint16 port, int connections, int addresses, int net = 3) {
        for (int i = 0; i < connections; ++i) {
            const QByteArray source = QByteArrayLiteral("127.0.") + QByteArray::number(net) + '.' +
                                      QByteArray::number(1 + i % addresses);
            const int fd = LoopbackSocket(source.constData(), SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
            fds_.push_back(fd);
        }
        // Part of a request on every connection that is up within a few seconds.
        const QByteArray part = "GET /api/figures HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        std::vector<bool> sent(fds_.size(), false);
        for (int round = 0; round < 50 && sent_ < int(fds_.size()); ++round) {
            std::vector<pollfd> polls;
            for (const int fd : fds_)
                polls.push_back({fd, POLLOUT, 0});
            ::poll(polls.data(), polls.size(), 100);
            for (size_t i = 0; i < polls.size(); ++i)
                if (!sent[i] && (polls[i].revents & POLLOUT) &&
                    ::send(fds_[i], part.constData(), size_t(part.size()), MSG_NOSIGNAL) > 0) {
                    sent[i] = true;
                    ++sent_;
                }
        }
    }
    ~SlowClients() {
        for (const int fd : fds_)
            ::close(fd);
    }
    int Sent() const { return sent_; }
    // Connections the server closed (end of file or reset) within waitMs.
    int ClosedWithin(int waitMs) const {
        std::vector<pollfd> polls;
        for (const int fd : fds_)
            polls.push_back({fd, POLLIN, 0});
        ::poll(polls.data(), polls.size(), 0);
        QTest::qWait(waitMs);
        ::poll(polls.data(), polls.size(), 0);
        int closed = 0;
        for (const pollfd &p : polls)
            closed += (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
        return closed;
    }

private:
    std::vector<int> fds_;
    int sent_ = 0;
};

// Debian's chromium, for the tests that load the page in a real browser.
inline const QString Chromium = QStringLiteral("/usr/bin/chromium");

// What headless chromium prints for url with the arguments what (--dump-dom, --screenshot=...),
// its profile in profile, its scripts given a few seconds of virtual time; empty when it did
// not end within two minutes.
inline QByteArray BrowseHeadless(const QString &url, const QStringList &what,
                                 const QString &profile) {
    QProcess chromium;
    chromium.start(Chromium,
                   QStringList{"--headless", "--no-sandbox", "--disable-gpu",
                               "--user-data-dir=" + profile, "--virtual-time-budget=8000"} +
                       what + QStringList{url});
    if (!chromium.waitForFinished(120000)) {
        chromium.kill();
        chromium.waitForFinished();
        return {};
    }
    return chromium.readAllStandardOutput();
}

// The dashboard as a process of the test: started with --json on a free loopback port (port 0
// unless listen says otherwise); Port() is 0 when it did not come to listen.
class Dashboard {
public:
    Dashboard(const QString &ledger, const QStringList &extra = {},
              const QStringList &env = FastLimits,
              const QString &listen = QStringLiteral("127.0.0.1:0"))
        : station_(
              QStringList{"ledger", "dashboard", "--json", "--ledger", ledger, "--listen", listen} +
                  extra,
              env) {
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && station_.state() != QProcess::NotRunning) {
            station_.waitForReadyRead(50);
            out_ += station_.readAllStandardOutput();
            for (const QByteArray &line : out_.split('\n')) {
                const QJsonObject event = QJsonDocument::fromJson(line).object();
                if (event.value("event").toString() == QLatin1String("listening")) {
                    port_ = quint16(event.value("port").toInt());
                    url_ = event.value("url").toString();
                    return;
                }
            }
        }
    }

    quint16 Port() const { return port_; }
    const QString &Url() const { return url_; }
    Station &Process() { return station_; }
    // Ends it with signal and waits; what it printed, first lines included.
    StationRun Stop(int signal = SIGINT) {
        station_.Signal(signal);
        StationRun run = station_.Finish(30000);
        run.out.prepend(out_);
        return run;
    }

private:
    Station station_;
    QByteArray out_;
    quint16 port_ = 0;
    QString url_;
};

// The database "kestrane" in cluster, made a ledger holding what sql inserts; false when any
// of it failed.
inline bool MakeLedger(PgCluster &cluster, const QString &sql) {
    return !CreateLedger(cluster, QStringLiteral("kestrane")).isEmpty() &&
           !cluster.Sql(sql, QStringLiteral("kestrane")).isNull();
}

// One attempt as a station writes it: at as SQL (a timestamptz expression), cpu may be empty.
struct Attempt {
    QString at, station, slot, job, code, cpu;
    int durationMs = 0;
};

inline QString AttemptsSql(const QList<Attempt> &attempts) {
    QStringList rows;
    for (const Attempt &a : attempts) {
        const auto text = [](const QString &value) {
            return value.isEmpty() ? QStringLiteral("NULL") : u'\'' + value + u'\'';
        };
        rows << QStringLiteral("(%1, '%2', %3, 'ttyUSB%4', '%5', '%6', 'm', %7, %8, "
                               "'t-' || gen_random_uuid())")
                    .arg(a.at, a.station, text(a.slot))
                    .arg(rows.size() % 4)
                    .arg(a.job, a.code, text(a.cpu))
                    .arg(a.durationMs);
    }
    return QStringLiteral("INSERT INTO attempts (at, station, slot, port, job, code, message, "
                          "cpu_id, duration_ms, token) VALUES ") +
           rows.join(QStringLiteral(", "));
}

// A realistic little line over the hours before now: four stations, two jobs, slots A to D,
// a few failure codes, retried devices; deterministic, so a picture of it stays the same.
inline QString LineSql(int hours = 8) {
    QList<Attempt> attempts;
    const QStringList codes{"timeout", "duplicate", "key_mismatch", "port_error", "timeout"};
    const QStringList places{"A", "B", "C", "D"};
    int device = 0;
    for (int hour = hours; hour > 0; --hour) {
        for (int station = 1; station <= 4; ++station) {
            const QString job =
                station <= 2 ? QStringLiteral("record") : QStringLiteral("write-key");
            const int perHour = 9 + (station * 3 + hour * 5) % 7;
            for (int i = 0; i < perHour; ++i) {
                const int n = device++;
                const QString at = QStringLiteral("now() - interval '%1 minutes'")
                                       .arg(hour * 60 - i * (55 / perHour) - station);
                const QString cpu =
                    QStringLiteral("%1").arg(0x1A2B0000 + n, 8, 16, QChar(u'0')).toUpper();
                const QString slot = places[(n + station) % 4];
                const QString name = QStringLiteral("line-%1").arg(station);
                const bool fails = (n * 7 + station * 3) % (station == 3 ? 6 : 13) == 0;
                if (fails) {
                    const QString code = codes[(n / 3) % codes.size()];
                    attempts << Attempt{at,
                                        name,
                                        slot,
                                        job,
                                        code,
                                        code == QLatin1String("port_error") ? QString() : cpu,
                                        code == QLatin1String("timeout") ? 3000 : 180};
                    if (code == QLatin1String("port_error") || n % 2 == 0)
                        continue;
                }
                attempts << Attempt{
                    at, name, slot, job, QStringLiteral("ok"), cpu, 200 + (n * 37) % 150};
            }
        }
    }
    return AttemptsSql(attempts);
}

} // namespace kestrane::test
