#pragma once
// A pseudo-terminal pair for tests: the test holds the master side and plays the
// device; the code under test opens SlavePath() as its serial port.

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kestrane::test {

class PtyPair {
public:
    PtyPair() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        slavePath_ = QString::fromLocal8Bit(ptsname(master_));
        // Keep a handle on the slave side so that the tool's close and reopen of the port
        // does not hang up the line, and make the line raw (no echo, no CR/LF mapping).
        keeper_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        termios tio{};
        if (keeper_ >= 0 && tcgetattr(keeper_, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(keeper_, TCSANOW, &tio);
        }
    }
    ~PtyPair() { Close(); }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool IsValid() const { return master_ >= 0 && keeper_ >= 0; }
    QString SlavePath() const { return slavePath_; }

    // Gives the terminal a width, as a resized terminal window would; true when it took it.
    bool SetColumns(int columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        return ::ioctl(master_, TIOCSWINSZ, &size) == 0;
    }

    // Writes to the line as the device would.
    bool Write(const QByteArray &bytes) {
        return ::write(master_, bytes.constData(), static_cast<size_t>(bytes.size())) ==
               bytes.size();
    }

    // Reads what the tool sent until `count` bytes arrived or `timeoutMs` passed.
    QByteArray Read(int count, int timeoutMs = 3000) {
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        while (out.size() < count && clock.elapsed() < timeoutMs) {
            pollfd pfd{master_, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0)
                out.append(buffer, n);
        }
        return out;
    }

    // Closes the device side: the line dies under an open port.
    void Close() {
        if (keeper_ >= 0)
            ::close(keeper_);
        if (master_ >= 0)
            ::close(master_);
        keeper_ = master_ = -1;
    }

private:
    int master_ = -1;
    int keeper_ = -1;
    QString slavePath_;
};

} // namespace kestrane::test
