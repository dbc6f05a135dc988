#pragma once
// One port's view of the workbook every port of the run shares. Records go in one at a time
// (one event loop), each reported to the port that made it; the key texts a look-up found are
// kept per port, so that a look-up on another port cannot change the key this port verifies.

#include "device/device_text.h"
#include "seams/books.h"
#include "station/run/station_operator.h"

#include <QString>

#include <functional>

namespace kestrane::station {

// The first 16 hex digits (lowercase) of the SHA-256 of the key's 32 bytes: enough to tell
// keys apart in a log, nothing to rebuild one from. Empty for a text that is no key.
QString KeyFingerprint(const QString &keyText);

class PortBooks : public CpuIdBooks, public IdRecorder, public KeySource {
public:
    // shared: the run's books; router: the operator the shared engines report to; port: the
    // operator of this port. All outlive the books.
    PortBooks(CpuIdBooks &shared, RoutedOperator &router, OperatorUi &port)
        : shared_(shared), router_(router), port_(port) {}

    Use UseOfCpuId() const override { return shared_.UseOfCpuId(); }
    bool KeysChosen() const override { return shared_.KeysChosen(); }
    IdRecorder *RecorderReady() override;
    KeySource *KeysReady() override;
    RecordResult Record(const uint8_t *id, int count) override;
    bool LookUpKey(const uint8_t *id, int count) override;
    QString KeyToSend() const override { return keyToSend_; }
    QString KeyToVerify() const override { return keyToVerify_; }
    bool KeyWriteStarting() override;

    // Told, with the CPU ID and the key's fingerprint, right before a key goes to the device;
    // false keeps it from going.
    std::function<bool(const QString &cpuId, const QString &fingerprint)> OnKeyWriteStarting;

    // Fingerprint of the key the last look-up of this job found; empty before one.
    const QString &Fingerprint() const { return fingerprint_; }
    // A new job begins: the key of the device before is no part of its result.
    void ForgetFingerprint() { fingerprint_.clear(); }
    // The job is over: the key texts it was given are overwritten here.
    void ForgetKey() {
        WipeKeyText(keyToSend_);
        WipeKeyText(keyToVerify_);
    }

private:
    // Routes the shared engines' reports to this port for the length of one call.
    template <typename Call> auto Routed(Call &&call) {
        struct Restore {
            RoutedOperator &router;
            ~Restore() { router.Route(nullptr); }
        } restore{router_};
        router_.Route(&port_);
        return call();
    }

    CpuIdBooks &shared_;
    RoutedOperator &router_;
    OperatorUi &port_;
    IdRecorder *recorder_ = nullptr; // the shared books' ready one
    KeySource *keys_ = nullptr;
    QString keyToSend_;
    QString keyToVerify_;
    QString fingerprint_;
    QString cpuId_; // of the last look-up
};

} // namespace kestrane::station
