#pragma once
// A serial line in virtual time between the upload engine and the simulator's boot loader, for
// exchanges whose outcome depends on time: every byte takes its time on the wire at the line's
// rate in both directions (each direction carries one byte after another), the boot loader
// answers on its own clock (erasing, programming, ticking once a second), Timer1 fires when
// the engine armed it for, the standard pace's chunks end after 10 ms of silence, and the send
// path's pauses hold the engine while the device goes on. A reopen throws away what the tool
// had not yet put on the wire and what it had received but not yet read, as a port's flush does.

#include "serial/tcomm.h"
#include "tests/upgrade/upload_rig.h"
#include "tools/sim/ymodem/line_faults.h"
#include "tools/sim/ymodem/ymodem_receiver.h"

#include <QStringList>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

namespace kestrane::test {

class TimedLine {
public:
    using Clock = sim::BootLoaderSession::Clock;

    // What an exchange came to.
    struct Outcome {
        QString status;            // the engine's last status text
        Clock::duration elapsed{}; // from the button to the first outcome on the status line
        bool timedOut = false;     // the exchange had not ended by the time limit
    };

    // Wires rig to a line at baud bit/s; the boot loader starts at the start byte with options
    // (its clock becomes the line's).
    TimedLine(UploadRig &rig, uint32_t baud, sim::YmodemReceiverOptions options)
        : rig_(rig), byteTime_(ByteTime(baud)), options_(std::move(options)) {
        options_.clock = [this] { return now_; };
        rig_.comm.lineRate = baud;
        rig_.send.SetClock([this] { return now_; });
        rig_.comm.onWrite = [this](const QByteArray &bytes) { FromTool(bytes); };
        rig_.comm.onStop = [this] { Flush(); };
        rig_.comm.onSleep = [this](int ms) { Pass(now_ + std::chrono::milliseconds(ms)); };
    }

    // Presses "Upgrade Program" and runs the exchange until the engine has an outcome and the
    // line is quiet (then a few seconds more, for the boot loader to see the end), or until
    // limit has passed.
    Outcome Run(Clock::duration limit = std::chrono::minutes(5)) {
        const Clock::time_point start = now_;
        Clock::time_point end = start + limit;
        std::optional<Clock::time_point> decided;
        rig_.engine.UploadImage();
        for (;;) {
            if (!decided && Decided())
                decided = now_;
            if (decided && Quiet())
                end = std::min(end, now_ + QuietEnd);
            const std::optional<Clock::time_point> next = NextEvent();
            if (!next || *next > end)
                break;
            now_ = std::max(now_, *next);
            Dispatch();
        }
        return {rig_.ui.status, decided.value_or(now_) - start, !decided};
    }

    const sim::YmodemReceiver *Loader() const { return loader_.get(); }
    // Bytes the tool wrote once the boot loader had acknowledged the batch's final block: they
    // reach whatever runs on the device next.
    int BytesAfterBatch() const { return bytesAfterBatch_; }
    // The engine's Timer1 fired (to resend, give up, or end a wait for other copies' answers).
    int TimerFirings() const { return timerFirings_; }
    Clock::time_point Now() const { return now_; }

    // After every strayEvery-th answer of the boot loader, line noise: a stray 0xFF strayDelay
    // later, when the tool may have its next packet on the wire.
    int strayEvery = 0;
    Clock::duration strayDelay = std::chrono::milliseconds(50);
    // The wire's faults in each direction; set before Run.
    void SetFaults(const sim::WireFaults &toLoader, const sim::WireFaults &toTool) {
        toLoaderWire_ = sim::FaultyWire(toLoader);
        toToolWire_ = sim::FaultyWire(toTool);
    }
    // Faults the wires played so far.
    int Faults() const { return toLoaderWire_.Faults() + toToolWire_.Faults(); }

private:
    struct Timed {
        Clock::time_point at; // when the byte has arrived whole
        uint8_t byte;
    };

    // Beyond the outcome, for the boot loader's own ticks (a batch ended by the final block
    // alone is complete two ticks later).
    static constexpr auto QuietEnd = std::chrono::seconds(3);
    static constexpr auto TickPeriod = std::chrono::seconds(1);
    static constexpr uint8_t StrayByte = 0xFF;

    static Clock::duration ByteTime(uint32_t baud) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
            int64_t{SendPath::BitsPerByte} * 1'000'000'000 / int64_t{baud}));
    }

    bool Decided() const {
        static const QStringList outcomes{UploadEngine::UploadOkText, UploadEngine::UploadErrorText,
                                          UploadEngine::SendTimeoutText, UploadEngine::PortLostText,
                                          UploadEngine::EndNotSentText};
        return outcomes.contains(rig_.ui.status) && !rig_.timer1.isActive();
    }
    bool Quiet() const { return toLoader_.empty() && toTool_.empty() && arrived_.isEmpty(); }

    std::optional<Clock::time_point> LoaderEvent() const {
        std::optional<Clock::time_point> next;
        const auto take = [&next](std::optional<Clock::time_point> at) {
            if (at && (!next || *at < *next))
                next = at;
        };
        if (!toLoader_.empty())
            take(toLoader_.front().at);
        if (!toTool_.empty())
            take(toTool_.front().at);
        if (Running()) {
            take(loader_->WakeAt());
            take(nextTick_);
        }
        return next;
    }

    std::optional<Clock::time_point> NextEvent() const {
        std::optional<Clock::time_point> next = LoaderEvent();
        const auto take = [&next](Clock::time_point at) {
            if (!next || at < *next)
                next = at;
        };
        if (!arrived_.isEmpty())
            take(DeliveryDue());
        if (rig_.timer1.isActive())
            take(rig_.engine.AnswerDue());
        return next;
    }

    Clock::time_point DeliveryDue() const {
        if (rig_.comm.prompt || arrived_.size() >= TComm::MaxChunk)
            return lastArrival_;
        return lastArrival_ + std::chrono::milliseconds(TComm::ReadIntervalTimeoutMs);
    }

    // One event that is due: the device's side first, then what the engine sees.
    void Dispatch() {
        if (const auto at = LoaderEvent(); at && *at <= now_) {
            LoaderStep();
            return;
        }
        if (!arrived_.isEmpty() && DeliveryDue() <= now_) {
            const QByteArray chunk = arrived_.left(TComm::MaxChunk);
            arrived_.remove(0, chunk.size());
            rig_.Receive(chunk);
            return;
        }
        if (rig_.timer1.isActive() && rig_.engine.AnswerDue() <= now_) {
            rig_.timer1.stop();
            ++timerFirings_;
            rig_.engine.Timer1Timer();
        }
    }

    // Everything on the device's side and on the wire up to until, while the engine is held
    // (a pause of the send path).
    void Pass(Clock::time_point until) {
        for (;;) {
            const auto at = LoaderEvent();
            if (!at || *at > until)
                break;
            now_ = std::max(now_, *at);
            LoaderStep();
        }
        now_ = std::max(now_, until);
    }

    bool Running() const { return loader_ && !loader_->Finished(); }

    void LoaderStep() {
        if (!toLoader_.empty() && toLoader_.front().at <= now_) {
            const uint8_t byte = toLoader_.front().byte;
            toLoader_.pop_front();
            ToLoader(byte);
            return;
        }
        if (!toTool_.empty() && toTool_.front().at <= now_) {
            arrived_.append(char(toTool_.front().byte));
            lastArrival_ = toTool_.front().at;
            toTool_.pop_front();
            return;
        }
        if (!Running())
            return;
        if (const auto wake = loader_->WakeAt(); wake && *wake <= now_) {
            FromLoader(loader_->Wake());
            return;
        }
        nextTick_ += TickPeriod;
        FromLoader(loader_->Tick());
    }

    void ToLoader(uint8_t byte) {
        if (!loader_) {
            // Before the start byte the device answers frames, and ignores this.
            if (byte != UploadStartByte)
                return;
            loader_ = std::make_unique<sim::YmodemReceiver>(options_);
            nextTick_ = now_ + TickPeriod;
            FromLoader(loader_->Begin());
            return;
        }
        if (loader_->Finished())
            return;
        FromLoader(loader_->Feed(&byte, 1));
    }

    void FromLoader(const std::vector<uint8_t> &answer) {
        if (answer.empty())
            return;
        const std::vector<uint8_t> bytes =
            toToolWire_.Faulty() ? toToolWire_.Carry(answer.data(), answer.size()) : answer;
        Clock::time_point at = std::max(now_, toolFree_);
        for (const uint8_t byte : bytes) {
            at += byteTime_;
            toTool_.push_back({at, byte});
        }
        if (strayEvery > 0 && ++answers_ % strayEvery == 0) {
            at = std::max(at, now_ + strayDelay) + byteTime_;
            toTool_.push_back({at, StrayByte});
        }
        toolFree_ = at;
    }

    void FromTool(const QByteArray &written) {
        if (loader_ && loader_->BatchEnded())
            bytesAfterBatch_ += int(written.size());
        const auto *data = reinterpret_cast<const uint8_t *>(written.constData());
        const std::vector<uint8_t> bytes = toLoaderWire_.Faulty()
                                               ? toLoaderWire_.Carry(data, size_t(written.size()))
                                               : std::vector<uint8_t>(data, data + written.size());
        Clock::time_point at = std::max(now_, loaderFree_);
        for (const uint8_t byte : bytes) {
            at += byteTime_;
            toLoader_.push_back({at, uint8_t(byte)});
        }
        loaderFree_ = at;
    }

    // A flush: bytes not yet begun on the wire to the device, and bytes received but not read.
    void Flush() {
        while (!toLoader_.empty() && toLoader_.back().at - byteTime_ > now_)
            toLoader_.pop_back();
        loaderFree_ = toLoader_.empty() ? now_ : toLoader_.back().at;
        arrived_.clear();
    }

    UploadRig &rig_;
    Clock::duration byteTime_;
    sim::YmodemReceiverOptions options_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    std::deque<Timed> toLoader_;
    std::deque<Timed> toTool_;
    Clock::time_point loaderFree_{};
    Clock::time_point toolFree_{};
    QByteArray arrived_;
    Clock::time_point lastArrival_{};
    std::unique_ptr<sim::YmodemReceiver> loader_;
    sim::FaultyWire toLoaderWire_;
    sim::FaultyWire toToolWire_;
    Clock::time_point nextTick_{};
    int answers_ = 0;
    int bytesAfterBatch_ = 0;
    int timerFirings_ = 0;
};

} // namespace kestrane::test
