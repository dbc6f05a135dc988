#include "serial/tcomm.h"

#include "serial/line_speed.h"

#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace kestrane {

namespace {

// The line trace: opens, closes and errors; off unless QT_LOGGING_RULES="kestrane.*.debug=true".
// Bytes are traced as frames and packets by the engines, where key material can be masked.
Q_LOGGING_CATEGORY(lcSerial, "kestrane.serial", QtWarningMsg)

// Devices whose driver does not send at the set rate: Unix98 pseudo-terminal slaves and USB
// CDC ACM devices, whose bytes go as fast as the other end takes them.
bool RateFree(int fd) {
#ifdef Q_OS_LINUX
    constexpr unsigned PtySlaveFirst = 136;
    constexpr unsigned PtySlaveLast = 143;
    constexpr unsigned CdcAcm = 166;
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode))
        return false;
    const unsigned kind = major(opened.st_rdev);
    return (kind >= PtySlaveFirst && kind <= PtySlaveLast) || kind == CdcAcm;
#else
    (void)fd;
    return false;
#endif
}

} // namespace

TComm::TComm(QObject *parent) : QObject(parent) {
    chunkTimer_.setSingleShot(true);
    chunkTimer_.setTimerType(Qt::PreciseTimer);
    chunkTimer_.setInterval(ReadIntervalTimeoutMs);
    connect(&chunkTimer_, &QTimer::timeout, this, [this] {
        if (!held_)
            DeliverPending(1);
    });
    writeTimer_.setSingleShot(true);
    writeTimer_.setInterval(WriteTimeoutMs);
    connect(&writeTimer_, &QTimer::timeout, this, &TComm::OnWriteTimeout);
    connect(&port_, &QSerialPort::readyRead, this, &TComm::OnReadyRead);
    connect(&port_, &QSerialPort::errorOccurred, this, &TComm::OnError);
}

TComm::~TComm() {
    StopComm();
}

void TComm::StartComm() {
    if (port_.isOpen())
        throw CommError("Error opening serial port: already open");
    port_.setPortName(CommName);
    if (!port_.open(QIODevice::ReadWrite)) {
        const QString reason = port_.errorString();
        qCDebug(lcSerial) << "open" << CommName << "failed:" << reason;
        port_.clearError();
        throw CommError(QStringLiteral("Error opening serial port %1 (%2)")
                            .arg(CommName, reason)
                            .toStdString());
    }
    ApplyBaudRate();
    port_.setDataBits(QSerialPort::Data8);
    port_.setParity(QSerialPort::NoParity);
    port_.setStopBits(QSerialPort::OneStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    // Linux raises DTR and RTS on open; the device must see them inactive.
    port_.setDataTerminalReady(false);
    port_.setRequestToSend(false);
#ifdef Q_OS_UNIX
    // A close must not toggle the modem lines either.
    termios tio{};
    if (tcgetattr(static_cast<int>(port_.handle()), &tio) == 0) {
        tio.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        tcsetattr(static_cast<int>(port_.handle()), TCSANOW, &tio);
    }
#endif
    port_.clear(QSerialPort::AllDirections);
    port_.clearError();
    pending_.clear();
    atLineRate_ = !RateFree(static_cast<int>(port_.handle()));
    openedName_ = CommName;
    openedBaud_ = BaudRate;
    qCDebug(lcSerial) << "opened" << CommName << "at" << BaudRate << "baud, 8N1";
}

void TComm::ApplyBaudRate() {
    // A rate the device does not take must be known now, not halfway through an upload, when
    // the first packet at the wrong speed goes unanswered.
    std::optional<uint32_t> actual;
    const bool set = BaudRate > 0 && BaudRate <= uint32_t{INT32_MAX} &&
                     port_.setBaudRate(static_cast<qint32>(BaudRate));
    if (set)
        actual = ReportedLineSpeed(static_cast<int>(port_.handle()));
    if (set && (!actual || LineSpeedServes(BaudRate, *actual)))
        return;
    const QString reason =
        !set ? port_.errorString() : QStringLiteral("the device runs at %1 instead").arg(*actual);
    qCDebug(lcSerial) << "open" << CommName << "at" << BaudRate << "baud refused:" << reason;
    port_.close();
    port_.clearError();
    throw BaudRateError(QStringLiteral("Serial port %1 does not take %2 baud (%3)")
                            .arg(CommName)
                            .arg(BaudRate)
                            .arg(reason)
                            .toStdString(),
                        BaudRate);
}

bool TComm::CanKeepOpen() {
    if (!port_.isOpen() || openedName_ != CommName || openedBaud_ != BaudRate)
        return false;
#ifdef Q_OS_UNIX
    // The name must still lead to the device that is open: an adapter unplugged and plugged
    // in again, or a link now pointing at another terminal, needs a real open.
    struct stat named {};
    struct stat opened {};
    if (::stat(QFile::encodeName(CommName).constData(), &named) != 0 ||
        ::fstat(static_cast<int>(port_.handle()), &opened) != 0 ||
        named.st_rdev != opened.st_rdev || named.st_ino != opened.st_ino)
        return false;
#else
    return false;
#endif
    // Fails on a line that died, which then gets the real reopen (and its error).
    return port_.clear(QSerialPort::AllDirections);
}

void TComm::Reopen() {
    if (CanKeepOpen()) {
        chunkTimer_.stop();
        pending_.clear();
        port_.clearError();
        qCDebug(lcSerial) << "reopen" << CommName << "kept open, pending bytes discarded";
        return;
    }
    StopComm();
    StartComm();
}

void TComm::StopComm() {
    chunkTimer_.stop();
    writeTimer_.stop();
    pending_.clear();
    if (port_.isOpen()) {
        port_.clear(QSerialPort::AllDirections);
        port_.close();
        qCDebug(lcSerial) << "closed" << openedName_;
    }
    port_.clearError();
}

bool TComm::WriteCommData(const uint8_t *bytes, uint16_t count) {
    if (!port_.isOpen() || count == 0)
        return false;
    qint64 done = 0;
#ifdef Q_OS_UNIX
    // Nothing queued: straight to the device in one call, so that the bytes are on their way
    // before anything else happens (a reopen in place would throw away what Qt still holds),
    // without a round through Qt's writer.
    if (port_.bytesToWrite() == 0) {
        const ssize_t written = ::write(static_cast<int>(port_.handle()), bytes, count);
        if (written > 0)
            done = written;
    }
#endif
    if (done == count)
        return true;
    // The device's buffer is full: Qt writes the rest as the event loop finds room, never
    // holding up the loop. A write that cannot finish within the time-out is abandoned.
    port_.write(reinterpret_cast<const char *>(bytes) + done, count - done);
    if (!writeTimer_.isActive())
        writeTimer_.start();
    return true;
}

size_t TComm::OutputQueued() const {
    if (!port_.isOpen())
        return 0;
    auto queued = static_cast<size_t>(std::max<qint64>(0, port_.bytesToWrite()));
#ifdef Q_OS_UNIX
    int driver = 0;
    if (::ioctl(static_cast<int>(port_.handle()), TIOCOUTQ, &driver) == 0 && driver > 0)
        queued += static_cast<size_t>(driver);
#endif
    return queued;
}

void TComm::OnWriteTimeout() {
    if (!port_.isOpen() || port_.bytesToWrite() == 0)
        return;
    qCDebug(lcSerial) << "write to" << openedName_ << "abandoned after" << WriteTimeoutMs << "ms";
    port_.clear(QSerialPort::Output);
}

void TComm::HoldDelivery(bool hold) {
    held_ = hold;
    // Handed over from the event loop, never inside the call that ends the hold: that call
    // may be a sender's, which must not see an answer before it has finished sending.
    if (!held_ && !pending_.isEmpty())
        chunkTimer_.start();
}

void TComm::SetPromptDelivery(bool prompt) {
    prompt_ = prompt;
    // Bytes released after a hold wait for the next pass of the event loop.
    chunkTimer_.setInterval(prompt ? 0 : ReadIntervalTimeoutMs);
}

void TComm::OnReadyRead() {
    pending_ += port_.readAll();
    if (!held_ && (prompt_ || pending_.size() >= MaxChunk))
        DeliverPending(prompt_ ? 1 : MaxChunk);
    if (pending_.isEmpty())
        chunkTimer_.stop();
    else
        chunkTimer_.start();
}

void TComm::DeliverReceived() {
    if (!port_.isOpen())
        return;
    // Bytes the driver has and Qt has not yet been told of.
    port_.waitForReadyRead(0);
    pending_ += port_.readAll();
    chunkTimer_.stop();
    DeliverPending(1);
}

void TComm::DeliverPending(qsizetype minimum) {
    // The handler may stop or reopen the port (clearing pending_): take each chunk out first.
    while (!pending_.isEmpty() && pending_.size() >= minimum) {
        QByteArray chunk = pending_.left(MaxChunk);
        pending_.remove(0, chunk.size());
        if (OnReceiveData)
            OnReceiveData(reinterpret_cast<const uint8_t *>(chunk.constData()),
                          static_cast<uint16_t>(chunk.size()));
        // A device's answer may be a key read back: handed over, it is not left in freed
        // memory. The chunk is often the port's own read buffer, so that one goes too.
        if (!chunk.data_ptr().isShared())
            explicit_bzero(chunk.data(), size_t(chunk.size()));
    }
}

void TComm::OnError(QSerialPort::SerialPortError error) {
    // A line that died (adapter unplugged, peer gone) reports its error tens of thousands
    // of times a second while the port stays open: close at the first report, so the next
    // transmission's reopen fails with a clear message instead. Never write from here.
    if (error != QSerialPort::NoError)
        qCDebug(lcSerial) << "error on" << port_.portName() << error << port_.errorString();
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
        return;
    if (!port_.isOpen())
        return;
    qCDebug(lcSerial) << "closed" << openedName_ << "after the error";
    chunkTimer_.stop();
    pending_.clear();
    port_.close();
}

} // namespace kestrane
