#pragma once
// Private SoftHSM2 tokens for a test: a token folder and configuration in a temporary folder
// (never the system's tokens), SOFTHSM2_CONF set for this process and the programs it starts
// while the object lives, each token's user PIN in a file of mode 0600, and the PKCS#11 URI
// that names a key on a token. Skip the test when Ok() is false: SoftHSM2 is not installed.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

namespace kestrane::test {

class SoftHsmToken {
public:
    static inline const QString ModulePath = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
    static constexpr int WaitMs = 60000;

    // Makes the token folder and a first token labelled label whose user PIN is pin.
    explicit SoftHsmToken(const QString &label = QStringLiteral("kestrane-line"),
                          const QString &pin = QStringLiteral("4711-line-pin"))
        : dir_(QDir::tempPath() + QStringLiteral("/kestrane-hsm-XXXXXX")),
          oldConf_(qgetenv("SOFTHSM2_CONF")), hadConf_(qEnvironmentVariableIsSet("SOFTHSM2_CONF")) {
        if (!QFile::exists(ModulePath)) {
            error_ = QStringLiteral("SoftHSM2 is not installed (%1); scripts/install-deps.sh "
                                    "installs it")
                         .arg(ModulePath);
            return;
        }
        if (!dir_.isValid()) {
            error_ = QStringLiteral("no temporary folder: %1").arg(dir_.errorString());
            return;
        }
        const QByteArray conf = "directories.tokendir = " + QFile::encodeName(TokenDir()) +
                                "\nobjectstore.backend = file\nlog.level = ERROR\n";
        QFile file(ConfPath());
        if (!QDir().mkpath(TokenDir()) || !file.open(QIODevice::WriteOnly) ||
            file.write(conf) != conf.size()) {
            error_ = QStringLiteral("cannot write %1").arg(ConfPath());
            return;
        }
        file.close();
        qputenv("SOFTHSM2_CONF", QFile::encodeName(ConfPath()));
        AddToken(label, pin);
        first_ = label;
    }
    ~SoftHsmToken() {
        if (hadConf_)
            qputenv("SOFTHSM2_CONF", oldConf_);
        else
            qunsetenv("SOFTHSM2_CONF");
    }
    SoftHsmToken(const SoftHsmToken &) = delete;
    SoftHsmToken &operator=(const SoftHsmToken &) = delete;

    bool Ok() const { return error_.isEmpty(); }
    const QString &Error() const { return error_; }

    // Another token in the same folder. SoftHSM2 looks at its folder when the module starts:
    // add every token before the first use of the module in this process.
    bool AddToken(const QString &label, const QString &pin) {
        if (!Ok())
            return false;
        if (!Run({QStringLiteral("--init-token"), QStringLiteral("--free"),
                  QStringLiteral("--label"), label, QStringLiteral("--pin"), pin,
                  QStringLiteral("--so-pin"), QStringLiteral("so-") + pin})) {
            error_ = QStringLiteral("softhsm2-util --init-token failed: ") + output_;
            return false;
        }
        const QString pinFile = dir_.filePath(label + QStringLiteral(".pin"));
        QFile file(pinFile);
        if (!file.open(QIODevice::WriteOnly) ||
            !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
            file.write(pin.toUtf8() + '\n') <= 0) {
            error_ = QStringLiteral("cannot write %1").arg(pinFile);
            return false;
        }
        pinFiles_.insert(label, pinFile);
        pins_.insert(label, pin);
        return true;
    }

    // The URI of the key labelled object on token (the first token when empty), with the
    // module's path and the token's PIN file.
    QString Uri(const QString &object, const QString &token = {}) const {
        const QString name = token.isEmpty() ? first_ : token;
        return QStringLiteral("pkcs11:token=%1;object=%2?module-path=%3&pin-source=%4")
            .arg(Encode(name), Encode(object), Encode(ModulePath), Encode(PinFile(name)));
    }
    QString PinFile(const QString &token = {}) const {
        return pinFiles_.value(token.isEmpty() ? first_ : token);
    }
    QString Pin(const QString &token = {}) const {
        return pins_.value(token.isEmpty() ? first_ : token);
    }
    QString ConfPath() const { return dir_.filePath(QStringLiteral("softhsm2.conf")); }
    // A folder of the test's own beside the tokens (for further PIN files, say).
    QString Dir() const { return dir_.path(); }
    // This environment with SOFTHSM2_CONF, for a program that a test starts.
    QProcessEnvironment Environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SOFTHSM2_CONF"), ConfPath());
        return environment;
    }

private:
    QString TokenDir() const { return dir_.filePath(QStringLiteral("tokens")); }

    // A URI component: reserved characters percent-encoded, a path's slashes kept.
    static QString Encode(const QString &text) {
        return QString::fromLatin1(QUrl::toPercentEncoding(text, "/"));
    }

    bool Run(const QStringList &arguments) {
        QProcess process;
        process.setProcessEnvironment(Environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("softhsm2-util"), arguments);
        const bool finished = process.waitForFinished(WaitMs);
        output_ = QString::fromLocal8Bit(process.readAll());
        if (!finished) {
            process.kill();
            process.waitForFinished();
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QTemporaryDir dir_;
    const QByteArray oldConf_;
    const bool hadConf_;
    QString error_;
    QString output_;
    QString first_;
    QHash<QString, QString> pinFiles_;
    QHash<QString, QString> pins_;
};

} // namespace kestrane::test
