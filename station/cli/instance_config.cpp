/*
 * Turns a station instance's NAME=value file into a job's command line, after judging whether the
 * file can be accepted at all. Reading gives a plain hash of settings, which the checks and the
 * argument builder then work from. The checks look at who may change the file, which names it sets
 * and where its outputs would land, and gather what they find in one list that is empty when
 * nothing is wrong. Callers read first, check next and build the arguments last, because the
 * builder repeats none of the checks.
 */
#include "station/cli/instance_config.h"

#include "custody/kek_uri.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>

namespace kestrane::station {

namespace {

// The station's own settings (the example station.conf and dashboard.conf explain them).
const QStringList StationSettings{
    QStringLiteral("JOB"),      QStringLiteral("PORTS"),       QStringLiteral("SLOTS"),
    QStringLiteral("BAUD"),     QStringLiteral("STATION"),     QStringLiteral("LOG"),
    QStringLiteral("LEDGER"),   QStringLiteral("KEK"),         QStringLiteral("WORKBOOK"),
    QStringLiteral("KEYS"),     QStringLiteral("PACE"),        QStringLiteral("OPTIONS"),
    QStringLiteral("FIRMWARE"), QStringLiteral("LISTEN"),      QStringLiteral("SHIFTS"),
    QStringLiteral("REFRESH"),  QStringLiteral("ALLOW_HOSTS"), QStringLiteral("WEB_CONFIG")};

// libpq's environment that only says how to reach and trust the server. Not PGPASSWORD (a
// password in a file others may read), nor PGOPTIONS or PGSYSCONFDIR, which change the session
// or where libpq reads its own configuration.
const QStringList LibpqEnvironment{QStringLiteral("PGHOST"),
                                   QStringLiteral("PGHOSTADDR"),
                                   QStringLiteral("PGPORT"),
                                   QStringLiteral("PGDATABASE"),
                                   QStringLiteral("PGUSER"),
                                   QStringLiteral("PGPASSFILE"),
                                   QStringLiteral("PGSERVICE"),
                                   QStringLiteral("PGSERVICEFILE"),
                                   QStringLiteral("PGSSLMODE"),
                                   QStringLiteral("PGSSLCERT"),
                                   QStringLiteral("PGSSLKEY"),
                                   QStringLiteral("PGSSLROOTCERT"),
                                   QStringLiteral("PGSSLCRL"),
                                   QStringLiteral("PGREQUIRESSL"),
                                   QStringLiteral("PGCONNECT_TIMEOUT"),
                                   QStringLiteral("PGAPPNAME"),
                                   QStringLiteral("PGTARGETSESSIONATTRS"),
                                   QStringLiteral("PGTZ"),
                                   QStringLiteral("PGCLIENTENCODING")};

// Names that change what a program loads or how it runs, told apart from a mere unknown name.
bool ChangesLoading(const QString &name) {
    // A prefix covers a whole family of names: LD_PRELOAD and LD_LIBRARY_PATH both match LD_.
    // P11_KIT, PYTHON and PERL carry no final underscore, so PYTHONPATH and PERL5LIB match too.
    static const QStringList prefixes{QStringLiteral("LD_"),     QStringLiteral("MALLOC_"),
                                      QStringLiteral("GLIBC_"),  QStringLiteral("QT_"),
                                      QStringLiteral("P11_KIT"), QStringLiteral("OPENSSL_"),
                                      QStringLiteral("PYTHON"),  QStringLiteral("PERL")};
    // These are compared whole: PATH is caught here, while a name such as PATHS falls through to
    // the message for unknown names.
    static const QStringList names{QStringLiteral("GCONV_PATH"),
                                   QStringLiteral("GETCONF_DIR"),
                                   QStringLiteral("HOSTALIASES"),
                                   QStringLiteral("LOCALDOMAIN"),
                                   QStringLiteral("LOCPATH"),
                                   QStringLiteral("NLSPATH"),
                                   QStringLiteral("NIS_PATH"),
                                   QStringLiteral("RES_OPTIONS"),
                                   QStringLiteral("RESOLV_HOST_CONF"),
                                   QStringLiteral("TMPDIR"),
                                   QStringLiteral("TZDIR"),
                                   QStringLiteral("PATH"),
                                   QStringLiteral("IFS"),
                                   QStringLiteral("ENV"),
                                   QStringLiteral("BASH_ENV"),
                                   QStringLiteral("SHELL"),
                                   QStringLiteral("HOME"),
                                   QStringLiteral("SSL_CERT_FILE"),
                                   QStringLiteral("SSL_CERT_DIR"),
                                   QStringLiteral("PGSYSCONFDIR"),
                                   QStringLiteral("PGOPTIONS")};
    // The prefix QT_ also fits QT_LOGGING_RULES, which a configuration may set, so CheckNames must
    // ask PassedEnvironment before it asks here.
    return names.contains(name) ||
           std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const QString &prefix) { return name.startsWith(prefix); });
}

// The value after "NAME=": quotes taken off, backslash escapes inside double quotes.
QString Unquote(const QString &raw) {
    // Blanks around the value go first, so that a quote after "NAME= " is still found as the first
    // character; blanks inside the quotes stay.
    const QString value = raw.trimmed();
    // A value counts as quoted only when the same quote stands at both ends of at least two
    // characters; a lone quote or a pair that does not match is kept as text.
    if (value.size() < 2 || (value.front() != u'"' && value.front() != u'\'') ||
        value.back() != value.front())
        return value;
    const QString inner = value.mid(1, value.size() - 2);
    if (value.front() == u'\'')
        return inner;
    QString text;
    for (qsizetype i = 0; i < inner.size(); ++i) {
        // The backslash is dropped and the character after it taken as it is, so \n gives the
        // letter n and not a line break. A backslash that ends the text has nothing to escape and
        // is kept.
        if (inner.at(i) == u'\\' && i + 1 < inner.size())
            ++i;
        text += inner.at(i);
    }
    return text;
}

// path made absolute: a relative one from home; an absolute one under root.
QString UnderRoot(const QString &root, const QString &home, const QString &path) {
    // QDir::filePath returns an absolute name unchanged, so the leading slash must go for root to
    // count: with root /tmp/t, /etc/x becomes /tmp/t/etc/x. A relative path gets no root added,
    // because home already lies under it.
    const QString absolute =
        QDir::isAbsolutePath(path) ? QDir(root).filePath(path.mid(1)) : QDir(home).filePath(path);
    return QDir::cleanPath(absolute);
}

// The real path of a file that may not exist yet: its folder's real path and its name.
QString RealPath(const QString &path) {
    // An existing file is followed through its links, so an output that is a link to a secret
    // compares equal to the secret itself.
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    // canonicalFilePath is empty for what does not exist, so a log not yet written is resolved by
    // its folder. If the folder is missing too, only the text of the path is tidied.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? QDir::cleanPath(path) : folder + u'/' + info.fileName();
}

// getpwuid's entry lies in storage that a later call may overwrite, so the name is copied out at
// once. A user without an entry is shown by number.
QString OwnerName(uid_t uid) {
    const passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

// Why path (a file or folder of the configuration's chain) could be changed by someone but
// root; empty when only root may.
QString Unsafe(const QString &path) {
    // stat follows links, so the verdict is on the file a link leads to and not on the link. A
    // path that cannot be examined counts as a problem, never as a pass.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("%1 cannot be looked at").arg(path);
    // The mask drops the file type and keeps the permission and special bits; four octal digits
    // are shown, so a regular file's 0100664 reads 0664.
    const mode_t mode = info.st_mode & 07777;
    const QString modeText = QStringLiteral("%1").arg(mode, 4, 8, QChar(u'0'));
    // The first reason found is the one returned: the owner comes before the mode, because an
    // owner can change the mode whenever he likes. A file owned by root with mode 0664 passes the
    // test for others and is refused for its group.
    if (info.st_uid != 0)
        return QStringLiteral("%1 is owned by %2, not root").arg(path, OwnerName(info.st_uid));
    if (mode & S_IWOTH)
        return QStringLiteral("%1 may be written by anyone (mode %2)").arg(path, modeText);
    if (mode & S_IWGRP)
        return QStringLiteral("%1 may be written by its group (mode %2)").arg(path, modeText);
    return {};
}

// Whoever can write a folder can replace what lies in it, so the folders above the file are judged
// as the file is. With root / and /etc/kestrane/a.conf the chain is the file, /etc/kestrane, /etc
// and /. If that file is a link to /srv/st/a.conf, then /srv/st and /srv join the chain.
void CheckChain(const QString &path, const QString &root, QList<ConfigProblem> &problems) {
    const QString top = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    QStringList chain{path};
    // The folders as named, and the real ones where a link leads elsewhere.
    for (const QString &start : {QFileInfo(path).absolutePath(),
                                 QFileInfo(QFileInfo(path).canonicalFilePath()).absolutePath()}) {
        // Climbs one folder at a time; a folder that both walks pass through is kept once, so it
        // is reported once.
        for (QString folder = QDir::cleanPath(start); !folder.isEmpty();
             folder = QFileInfo(folder).absolutePath()) {
            if (!chain.contains(folder))
                chain << folder;
            // The parent of / is / again, so without this stop the climb would not end. It also
            // ends at root itself: what lies above a prepared tree is not judged.
            if (folder == top || folder == QStringLiteral("/") || !folder.startsWith(top))
                break;
        }
    }
    // Each link of the chain gives its own problem, and the fix names that link and not the
    // configuration file.
    for (const QString &link : chain)
        if (const QString why = Unsafe(link); !why.isEmpty())
            problems.append({QStringLiteral("the configuration %1 could be changed by another "
                                            "user than root: %2")
                                 .arg(path, why),
                             QStringLiteral("chown root:root %1 && chmod go-w %1 (and the same "
                                            "for every folder above it)")
                                 .arg(link)});
}

// Sorts each name into accepted, password, loading or unknown, with one problem at most for a
// name. The settings are a hash, so the problems come in no fixed order. Names are compared with
// their case: job is not JOB.
void CheckNames(const QString &path, const InstanceSettings &settings,
                QList<ConfigProblem> &problems) {
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        const QString &name = it.key();
        // This test must stay first: it lets QT_LOGGING_RULES through before the QT_ prefix in
        // ChangesLoading would refuse it.
        if (StationSettings.contains(name) || PassedEnvironment(name))
            continue;
        // PGPASSWORD is neither passed on nor known to ChangesLoading; without this case it would
        // be called an unknown setting, and the advice on where the password belongs would be
        // lost.
        if (name == QLatin1String("PGPASSWORD")) {
            problems.append({QStringLiteral("PGPASSWORD is set in %1: a password there stands in "
                                            "a file others may read")
                                 .arg(path),
                             QStringLiteral("the ledger's password goes into the service user's "
                                            "~/.pgpass or the file PGPASSFILE names (mode 0600)")});
            continue;
        }
        if (ChangesLoading(name)) {
            problems.append(
                {QStringLiteral("%1= in %2 would change what the station loads or how it runs "
                                "(LD_*, MALLOC_*, GLIBC_*, QT_*, P11_KIT*, OPENSSL_*, GCONV_PATH, "
                                "PATH, HOME, TMPDIR and the like are refused)")
                     .arg(name, path),
                 QStringLiteral("remove the line %1= from %2").arg(name, path)});
            continue;
        }
        problems.append({QStringLiteral("%1= in %2 is not a setting of a station").arg(name, path),
                         QStringLiteral("the settings are %1; the environment passed on: libpq's "
                                        "PG* names (not PGPASSWORD), SOFTHSM2_CONF, TZ, LANG, "
                                        "LC_*, QT_LOGGING_RULES")
                             .arg(StationSettings.join(QStringLiteral(", ")))});
    }
}

// The folder of the token files that SoftHSM2's configuration names.
QString TokenFolder(const QString &root, const QString &home, const InstanceSettings &settings) {
    // The configuration may point SOFTHSM2_CONF at another file, so that file is asked for the
    // folder; the usual system path is used when the name is not set.
    const QString conf = settings.value(QStringLiteral("SOFTHSM2_CONF"),
                                        QStringLiteral("/etc/softhsm/softhsm2.conf"));
    QFile file(UnderRoot(root, home, conf));
    // This folder stands when the file cannot be opened or names no token folder.
    QString folder = QStringLiteral("/var/lib/softhsm/tokens");
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QString text = QString::fromUtf8(line).trimmed();
            // Everything after the first equals sign is the folder, so a folder with = in its name
            // stays whole. When the line occurs twice, the last one counts.
            if (text.startsWith(QLatin1String("directories.tokendir")) && text.contains(u'='))
                folder = text.section(u'=', 1).trimmed();
        }
    }
    return UnderRoot(root, home, folder);
}

// The values of option (--log FILE or --log=FILE) in OPTIONS' words.
QStringList OptionValues(const QStringList &words, const QString &option) {
    QStringList values;
    for (qsizetype i = 0; i < words.size(); ++i) {
        // Both spellings are gathered, in the order of the words: "--log a --log=b" gives a and b.
        // An option that ends the list has no value and adds nothing. The equals sign in the
        // second test keeps --logfile=x from matching --log.
        if (words[i] == option && i + 1 < words.size())
            values << words[i + 1];
        else if (words[i].startsWith(option + u'='))
            values << words[i].mid(option.size() + 1);
    }
    return values;
}

// Gathers the places that must not be written, then the files the job would write, and compares
// every pair by real path. An output that falls into two such places gives two problems.
void CheckOutputs(const QString &path, const QString &root, const QString &home,
                  const InstanceSettings &settings, QList<ConfigProblem> &problems) {
    struct Secret {
        QString path;
        QString what;
    };
    // The defaults matter as much as the settings: without PGPASSFILE the password file is .pgpass
    // in home, and an output of that name is refused although the configuration never mentions it.
    QList<Secret> secrets{
        {UnderRoot(root, home,
                   settings.value(QStringLiteral("PGPASSFILE"), QStringLiteral(".pgpass"))),
         QStringLiteral("the ledger's password file")},
        {TokenFolder(root, home, settings), QStringLiteral("the token's folder")},
        {QFileInfo(path).absolutePath(), QStringLiteral("the folder of the configurations")}};
    QString refusal;
    // The PIN file is known only from a KEK that parses; the text in refusal is not reported from
    // here.
    if (const std::optional<custody::KekUri> kek =
            custody::ParseKekUri(settings.value(QStringLiteral("KEK")), refusal))
        secrets.append(
            {UnderRoot(root, home, kek->pinFile), QStringLiteral("the token's PIN file")});
    const QStringList words =
        settings.value(QStringLiteral("OPTIONS")).split(u' ', Qt::SkipEmptyParts);
    // An output can come from OPTIONS as well as from its own setting, and both count when both
    // are given.
    QStringList outputs = OptionValues(words, QStringLiteral("--log"));
    if (!settings.value(QStringLiteral("LOG")).isEmpty())
        outputs << settings.value(QStringLiteral("LOG"));
    if (settings.value(QStringLiteral("JOB")) == QLatin1String("record")) {
        outputs << OptionValues(words, QStringLiteral("--workbook"));
        if (!settings.value(QStringLiteral("WORKBOOK")).isEmpty())
            outputs << settings.value(QStringLiteral("WORKBOOK"));
    }
    for (const QString &output : outputs) {
        const QString real = RealPath(UnderRoot(root, home, output));
        for (const Secret &secret : secrets) {
            const QString guarded = RealPath(secret.path);
            // The added slash makes this a test of folders and not of text: /etc/kestrane/x.log
            // lies in /etc/kestrane, while /etc/kestrane-old/x.log does not.
            if (real != guarded && !real.startsWith(guarded + u'/'))
                continue;
            problems.append({QStringLiteral("%1 in %2 would write into %3 (%4)")
                                 .arg(output, path, secret.what, secret.path),
                             QStringLiteral("give the station's output a file of its own, e.g. "
                                            "LOG=/var/log/kestrane-station/NAME.log")});
        }
    }
}

} // namespace

// The name is joined as it stands, so the caller must have refused slashes, as RunInstanceJob
// does. The path starts without a slash because QDir::filePath would otherwise ignore root.
QString InstanceConfigPath(const QString &root, const QString &name) {
    return QDir(root).filePath(QStringLiteral("etc/kestrane/%1.conf").arg(name));
}

// This one rule decides both what CheckNames accepts and what RunInstanceJob puts into the
// environment, so a name added here gets both effects.
bool PassedEnvironment(const QString &name) {
    return LibpqEnvironment.contains(name) || name == QLatin1String("SOFTHSM2_CONF") ||
           name == QLatin1String("TZ") || name == QLatin1String("LANG") ||
           name.startsWith(QLatin1String("LC_")) || name == QLatin1String("QT_LOGGING_RULES");
}

// error is written only on failure and not cleared on success, so the caller must pass it in
// empty. A file that opens but sets nothing gives empty settings and no error.
InstanceSettings ReadInstanceConfig(const QString &path, QString &error) {
    InstanceSettings settings;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error =
            QStringLiteral("the configuration %1 cannot be read: %2").arg(path, file.errorString());
        return settings;
    }
    // A configuration is a page of text: a larger file is no configuration.
    const QByteArray text = file.read(1024 * 1024);
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype equals = line.indexOf(u'=');
        // equals is -1 for a line without the sign and 0 for one without a name; both are passed
        // over without a message.
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';') || equals <= 0)
            continue;
        // A name set twice keeps its last value. Only the first equals sign divides, so
        // OPTIONS=--log=a gives the value --log=a.
        settings.insert(line.left(equals).trimmed(), Unquote(line.mid(equals + 1)));
    }
    return settings;
}

// The three checks run whatever the earlier ones found, so the list holds all their problems,
// those of the chain first. Only an empty list lets the caller go on.
QList<ConfigProblem> CheckInstanceConfig(const QString &path, const QString &root,
                                         const QString &home, const InstanceSettings &settings) {
    QList<ConfigProblem> problems;
    CheckChain(path, root, problems);
    CheckNames(path, settings, problems);
    CheckOutputs(path, root, home, settings, problems);
    return problems;
}

QStringList InstanceArguments(const InstanceSettings &settings, QString &error) {
    const auto value = [&](const char *name) { return settings.value(QLatin1String(name)); };
    // Splits at blanks alone and drops empty words, so two blanks in a row do no harm; quotes have
    // no meaning here, and a port or host cannot contain a blank.
    const auto words = [&](const char *name) {
        return value(name).split(u' ', Qt::SkipEmptyParts);
    };
    const QString job = value("JOB");
    if (job.isEmpty()) {
        error = QStringLiteral("JOB is not set: record, write-key, upload, read-id or dashboard");
        return {};
    }
    QStringList args;
    // The flag and its value go in as two separate arguments, so a LOG path with a blank in it
    // stays one argument. An unset or empty setting adds neither.
    const auto option = [&](const char *name, const char *flag) {
        if (!value(name).isEmpty())
            args << QLatin1String(flag) << value(name);
    };
    // The line's dashboard: no ports, only the ledger it reads.
    if (job == QLatin1String("dashboard")) {
        if (value("LEDGER").isEmpty()) {
            error = QStringLiteral("LEDGER is not set: the ledger whose figures the dashboard "
                                   "shows");
            return {};
        }
        // The job's name is two words in the job table, "ledger dashboard", and is passed as two
        // arguments. This branch returns before --loop and the ports are added.
        args << QStringLiteral("ledger") << QStringLiteral("dashboard");
        option("LEDGER", "--ledger");
        option("LISTEN", "--listen");
        option("SHIFTS", "--shifts");
        option("REFRESH", "--refresh");
        for (const QString &host : words("ALLOW_HOSTS"))
            args << QStringLiteral("--allow-host") << host;
        option("WEB_CONFIG", "--web-config");
        return args + words("OPTIONS");
    }
    // PORTS is trimmed because blanks alone would pass as set and then yield no --port at all.
    if (value("PORTS").trimmed().isEmpty() && value("SLOTS").isEmpty()) {
        error = QStringLiteral("neither PORTS nor SLOTS is set: the serial ports, separated by "
                               "blanks, or a slot file");
        return {};
    }
    args << job << QStringLiteral("--loop");
    // PORTS="/dev/ttyS0 /dev/ttyS1" becomes --port /dev/ttyS0 --port /dev/ttyS1, after the job and
    // --loop.
    for (const QString &port : words("PORTS"))
        args << QStringLiteral("--port") << port;
    option("SLOTS", "--slots");
    option("BAUD", "--baud");
    option("STATION", "--station");
    option("LOG", "--log");
    option("LEDGER", "--ledger");
    option("KEK", "--kek");
    option("WORKBOOK", "--workbook");
    option("KEYS", "--keys");
    option("PACE", "--pace");
    args << words("OPTIONS");
    // The image is a positional argument without a flag, so it goes last, behind the words of
    // OPTIONS.
    if (!value("FIRMWARE").isEmpty())
        args << value("FIRMWARE");
    return args;
}

} // namespace kestrane::station
