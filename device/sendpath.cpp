#include "sendpath.h"

#include <QThread>

namespace kestrane {

void RealSleep(int ms) {
    QThread::msleep(static_cast<unsigned long>(ms));
}

SendPath::SendPath(Comm &comm, const uint8_t &portOpen, SleepFn sleep)
    : comm_(comm), portOpen_(portOpen), sleep_(std::move(sleep)) {}

void SendPath::ReopenPort() {
    comm_.Reopen();
    sleep_(ReopenPauseMs);
}

void SendPath::ReopenAndWrite(const uint8_t *bytes, uint16_t count) {
    ReopenPort();
    comm_.WriteCommData(bytes, count);
}

bool SendPath::SendBytes(const uint8_t *bytes, uint16_t count) {
    if (!PortOpen())
        return false;
    ReopenAndWrite(bytes, count);
    return true;
}

bool SendPath::WriteBytes(const uint8_t *bytes, uint16_t count) {
    if (!PortOpen() || count == 0)
        return false;
    if (comm_.WriteCommData(bytes, count))
        return true;
    comm_.Reopen();
    comm_.WriteCommData(bytes, count);
    return true;
}

bool SendPath::DiscardAndWrite(const uint8_t *bytes, uint16_t count) {
    if (!PortOpen())
        return false;
    comm_.Reopen();
    comm_.WriteCommData(bytes, count);
    return true;
}

bool SendPath::SendByte(uint8_t byte) {
    return SendBytes(&byte, 1);
}

} // namespace kestrane
