// The dashboard's page in a real browser (Debian's chromium, headless) against a little line
// in a private ledger: after its scripts ran, the page shows the stations, slots and failure
// codes with the figures the API gives, the last results, and what is wrong when the ledger
// cannot be read. Skipped where chromium or PostgreSQL 15 is not installed.

#include "ledger/ledger_figures.h"
#include "tests/common/pg_suite.h"
#include "tests/common/silent_server.h"
#include "tests/dashboard/dashboard_process.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <thread>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// A rate as the page shows it: a percentage with one decimal, "–" for none.
QString Percent(const QJsonValue &rate) {
    return rate.isNull() ? QStringLiteral("\u2013")
                         : QString::number(rate.toDouble() * 100, 'f', 1) + u'%';
}

// "1 device", "2 devices", as the page counts.
QString Counted(const QJsonValue &count, const QString &noun) {
    const qint64 n = count.toInteger();
    return QStringLiteral("%1 %2%3").arg(n).arg(noun, n == 1 ? "" : "s");
}

// The markup of the first element of the page's DOM with these attributes (in this order).
QString Element(const QString &dom, const QString &tag, const QString &attributes) {
    const QRegularExpression element(
        QStringLiteral("<%1 %2>(.*?)</%1>").arg(tag, QRegularExpression::escape(attributes)),
        QRegularExpression::DotMatchesEverythingOption);
    return element.match(dom).captured(1);
}

// The text of an element with class `what` inside markup: "<text ... class="what">TEXT<".
QString TextOf(const QString &markup, const QString &what) {
    const QRegularExpression text(QStringLiteral("class=\"[^\"]*\\b%1\\b[^\"]*\">([^<]*)<")
                                      .arg(QRegularExpression::escape(what)));
    return text.match(markup).captured(1);
}

// A stand-in for the dashboard on 127.0.0.1 that passes every request on to it, one request a
// connection, except the figures after the first: those it answers 503 as a dashboard whose
// ledger went away does. Runs on a thread of its own until the object goes.
class LedgerGoesAway {
public:
    explicit LedgerGoesAway(quint16 dashboard) : dashboard_(dashboard) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LedgerGoesAway() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable())
            thread_.join();
    }
    quint16 Port() const { return port_; }
    int FiguresAsked() const { return figures_; }

private:
    void Serve() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0)
                return;
            QByteArray request;
            char buffer[4096];
            while (!request.contains("\r\n\r\n")) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, n);
            }
            const QByteArray target = request.split(' ').value(1);
            HttpReply reply;
            if (target.startsWith("/api/figures") && ++figures_ > 1)
                reply = {503,
                         {{"content-type", "application/json; charset=utf-8"}},
                         R"({"error":"ledger_error","message":"cannot reach the ledger"})"};
            else
                reply = Get(dashboard_, target);
            const QByteArray answer =
                "HTTP/1.1 " + QByteArray::number(reply.status) +
                " X\r\nContent-Type: " + reply.headers.value("content-type") +
                "\r\nContent-Length: " + QByteArray::number(reply.body.size()) +
                "\r\nConnection: close\r\n\r\n" + reply.body;
            ::send(client, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    const quint16 dashboard_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::atomic<int> figures_ = 0;
    std::thread thread_;
};

} // namespace

class TestDashboardPage : public QObject {
    Q_OBJECT

    std::unique_ptr<PgCluster> cluster_;
    QTemporaryDir profile_;
    QByteArray window_;

    QString Uri() const { return cluster_->Uri(QStringLiteral("kestrane")); }

    // chromium headless on url with its own profile; its standard output (the DOM), or a
    // null array when it failed.
    QByteArray Browse(const QString &url, const QStringList &what) {
        return BrowseHeadless(url, what, profile_.path());
    }

private slots:
    void initTestCase() {
        if (!QFile::exists(Chromium))
            QSKIP("chromium is not installed (scripts/install-deps.sh --tests installs it)");
        KESTRANE_START_PG_CLUSTER(cluster_);
        QVERIFY(MakeLedger(*cluster_, LineSql()));
        // A spare station that did one device: its counts are singular.
        QVERIFY(!cluster_
                     ->Sql(AttemptsSql({Attempt{"now() - interval '30 minutes'", "spare-1",
                                                QString(), "record", "ok", "1A2BFFFF", 250}}),
                           QStringLiteral("kestrane"))
                     .isNull());
        // The eight hours the line worked, to the hour, up to the next full hour.
        QDateTime until = QDateTime::currentDateTimeUtc().addSecs(3600);
        until.setTime(QTime(until.time().hour(), 0));
        const QByteArray since = QUrl::toPercentEncoding(ledger::UtcText(until.addSecs(-9 * 3600)));
        window_ = "since=" + since + "&until=" + QUrl::toPercentEncoding(ledger::UtcText(until));
    }

    // Every station, slot and failure code is on the page with the figures the API gives.
    void pageShowsTheFigures() {
        Dashboard dashboard(Uri(), {"--refresh", "2"}, {});
        QVERIFY(dashboard.Port() > 0);
        const QJsonObject figures = Get(dashboard.Port(), "/api/figures?" + window_).Json();
        QCOMPARE(figures.value("stations").toArray().size(), 5);
        const QString dom =
            QString::fromUtf8(Browse(dashboard.Url() + "?" + window_, {"--dump-dom"}));
        QVERIFY2(dom.contains("Updated "), qPrintable(dom.left(2000)));
        QVERIFY(!dom.contains("No figures"));
        for (const QJsonValue &value : figures.value("stations").toArray()) {
            const QJsonObject row = value.toObject();
            const QString station = row.value("station").toString();
            const QString group =
                Element(dom, "g",
                        QStringLiteral("class=\"rate-row\" data-station=\"%1\" data-slot=\"\"")
                            .arg(station));
            QVERIFY2(!group.isEmpty(), qPrintable(station));
            QCOMPARE(TextOf(group, "name"), station);
            QCOMPARE(TextOf(group, "pass-rate"), Percent(row.value("pass_rate")));
            QCOMPARE(TextOf(group, "first-pass-yield"), Percent(row.value("first_pass_yield")));
            QCOMPARE(TextOf(group, "small"), Counted(row.value("attempts"), "attempt") + ", " +
                                                 Counted(row.value("devices"), "device"));
            // The hourly chart's legend names the station with its devices.
            const QRegularExpression legend(QStringLiteral("</svg>%1( \u00b7 [a-z-]+)?: [1-9]")
                                                .arg(QRegularExpression::escape(station)));
            QVERIFY2(dom.contains(legend), qPrintable(station));
        }
        for (const QJsonValue &value : figures.value("slots").toArray()) {
            const QJsonObject row = value.toObject();
            const QString group =
                Element(dom, "g",
                        QStringLiteral("class=\"rate-row\" data-station=\"%1\" "
                                       "data-slot=\"%2\"")
                            .arg(row.value("station").toString(), row.value("slot").toString()));
            QCOMPARE(TextOf(group, "name"),
                     QStringLiteral("%1 / %2").arg(row.value("station").toString(),
                                                   row.value("slot").toString()));
            QCOMPARE(TextOf(group, "pass-rate"), Percent(row.value("pass_rate")));
        }
        const QJsonArray failures = figures.value("failures").toArray();
        QVERIFY(failures.size() >= 3);
        for (const QJsonValue &value : failures) {
            const QJsonObject failure = value.toObject();
            const QString group = Element(dom, "g",
                                          QStringLiteral("class=\"failure\" data-code=\"%1\"")
                                              .arg(failure.value("code").toString()));
            QCOMPARE(TextOf(group, "code"), failure.value("code").toString());
            QCOMPARE(TextOf(group, "count"), QString::number(failure.value("count").toInteger()));
            QCOMPARE(TextOf(group, "cumulative-share"), Percent(failure.value("cumulative_share")));
        }
        // The line per job, in large figures.
        for (const QJsonValue &value : figures.value("jobs").toArray())
            QVERIFY(dom.contains(QStringLiteral("<span class=\"value\">%1</span>")
                                     .arg(Percent(value.toObject().value("first_pass_yield")))));
        // The last results: twenty rows, a result without a CPU ID shown as a dash.
        const QString table = Element(dom, "div", "id=\"recent\" class=\"table\"");
        QCOMPARE(table.count("<tr>"), 21);
        QCOMPARE(dashboard.Stop().exit, 0);
    }

    // A ledger that cannot be read: the page says so instead of failing.
    void pageSaysTheLedgerIsGone() {
        SilentListener silent;
        Dashboard dashboard(silent.Conninfo(), {"--ledger-wait", "1"}, {});
        QVERIFY(dashboard.Port() > 0);
        const QString dom = QString::fromUtf8(Browse(dashboard.Url(), {"--dump-dom"}));
        const QString status =
            Element(dom, "p", "id=\"status\" class=\"status error\" role=\"status\"");
        QVERIFY2(status.startsWith("No figures: "), qPrintable(dom.left(3000)));
        QVERIFY(status.contains("ledger"));
        QCOMPARE(dashboard.Stop().exit, 0);
    }

    // The ledger going away after the page drew its figures: the page says so, and keeps
    // showing its last figures, marked stale.
    void pageKeepsItsLastFiguresMarkedStale() {
        Dashboard dashboard(Uri(), {"--refresh", "1"}, {});
        QVERIFY(dashboard.Port() > 0);
        LedgerGoesAway proxy(dashboard.Port());
        QVERIFY(proxy.Port() > 0);
        const QString dom = QString::fromUtf8(Browse(
            QStringLiteral("http://127.0.0.1:%1/?").arg(proxy.Port()) + window_, {"--dump-dom"}));
        QVERIFY2(proxy.FiguresAsked() >= 2, qPrintable(QString::number(proxy.FiguresAsked())));
        QVERIFY2(dom.contains("<body data-refresh=\"1\" class=\"stale\">"),
                 qPrintable(dom.left(600)));
        const QString status =
            Element(dom, "p", "id=\"status\" class=\"status error\" role=\"status\"");
        QVERIFY2(status.contains("cannot reach the ledger") && status.contains("(stale)"),
                 qPrintable(status));
        // The figures drawn before are still there.
        QVERIFY(!Element(dom, "g", "class=\"rate-row\" data-station=\"line-1\" data-slot=\"\"")
                     .isEmpty());
        QCOMPARE(dashboard.Stop().exit, 0);
    }

    // A picture of the page as a line manager's screen shows it; with
    // KESTRANE_DASHBOARD_SCREENSHOT set, it is also written there (the picture in
    // docs/dashboard.md).
    void screenshot_data() {
        QTest::addColumn<QString>("size");
        QTest::newRow("a line manager's screen") << "1280,900";
        QTest::newRow("a narrow window") << "420,900";
        QTest::newRow("the whole page") << "1280,2300";
    }

    void screenshot() {
        QFETCH(QString, size);
        Dashboard dashboard(Uri(), {}, {});
        QVERIFY(dashboard.Port() > 0);
        const QString file = profile_.filePath(QStringLiteral("dashboard.png"));
        QFile::remove(file);
        Browse(dashboard.Url() + "?" + window_,
               {"--screenshot=" + file, "--window-size=" + size, "--hide-scrollbars"});
        QFile picture(file);
        QVERIFY(picture.open(QIODevice::ReadOnly));
        QVERIFY(picture.read(8).startsWith("\x89PNG"));
        QVERIFY(picture.size() > 20000); // charts, not a blank page
        const QString keep = qEnvironmentVariable("KESTRANE_DASHBOARD_SCREENSHOT");
        if (!keep.isEmpty() && size == QLatin1String("1280,2300")) {
            QFile::remove(keep);
            QVERIFY(QFile::copy(file, keep));
        }
        QCOMPARE(dashboard.Stop().exit, 0);
    }
};

QTEST_GUILESS_MAIN(TestDashboardPage)
#include "tst_dashboard_page.moc"
