#pragma once
// Runs the device simulator for a test and talks to its pseudo-terminal. Link the INTERFACE
// target kestrane_sim_harness (it knows where kestrane-sim was built).

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace kestrane::test {

// Generous: tests run in parallel on a small, loaded machine.
inline constexpr int SimWaitMs = 10000;

// kestrane-sim started with the given options; ended with SIGTERM (and waited for) when the
// object goes. Path() is empty when the simulator did not come up.
class SimProcess {
public:
    explicit SimProcess(const QStringList &options) {
        process_.start(QStringLiteral(KESTRANE_SIM_PROGRAM), options);
        const QDeadlineTimer deadline(SimWaitMs);
        while (!process_.canReadLine() && !deadline.hasExpired() &&
               process_.state() != QProcess::NotRunning)
            process_.waitForReadyRead(int(deadline.remainingTime()));
        if (process_.canReadLine())
            path_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
    }
    ~SimProcess() { Terminate(); }
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    const QString &Path() const { return path_; }

    // Everything the simulator printed after the path, so far.
    QString Output() {
        process_.waitForReadyRead(0);
        output_ += QString::fromLocal8Bit(process_.readAllStandardOutput());
        output_ += QString::fromLocal8Bit(process_.readAllStandardError());
        return output_;
    }

    // Sends SIGTERM and waits; the exit code, or -1 when it did not end normally.
    int Terminate() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(SimWaitMs)) {
                process_.kill();
                process_.waitForFinished(SimWaitMs);
            }
        }
        Output();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    QProcess &Process() { return process_; }

private:
    QProcess process_;
    QString path_;
    QString output_;
};

// The tool's end of the simulator's terminal as a raw, blocking descriptor.
class PtyLine {
public:
    explicit PtyLine(const QString &path) { Open(path); }
    ~PtyLine() { Close(); }
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    bool Open(const QString &path) {
        Close();
        fd_ = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        termios settings{};
        tcgetattr(fd_, &settings);
        cfmakeraw(&settings);
        tcsetattr(fd_, TCSANOW, &settings);
        return true;
    }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    bool Write(const std::vector<uint8_t> &bytes) {
        return ::write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }

    // Reads until count bytes have come or timeoutMs passed; reads counts the read calls
    // that returned bytes.
    std::vector<uint8_t> Read(size_t count, int timeoutMs = SimWaitMs, int *reads = nullptr) {
        std::vector<uint8_t> bytes;
        const QDeadlineTimer deadline(timeoutMs);
        while (bytes.size() < count && !deadline.hasExpired()) {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, int(deadline.remainingTime())) <= 0)
                continue;
            uint8_t buffer[1024];
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + n);
            if (reads)
                ++*reads;
        }
        return bytes;
    }

private:
    int fd_ = -1;
};

// The frames the simulator recorded (--record FILE), one hex line each.
inline QStringList RecordLines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Waits, running the event loop, until the simulator has recorded count frames.
inline bool WaitForRecord(const QString &path, int count) {
    const QDeadlineTimer deadline(SimWaitMs);
    while (RecordLines(path).size() < count && !deadline.hasExpired())
        QTest::qWait(5);
    return RecordLines(path).size() == count;
}

} // namespace kestrane::test
