#pragma once
// Ends the ledger's waits from another thread (or a signal handler): every wait of a
// PgConnection given one watches it, and ends at once with LedgerError::Kind::Interrupted
// once it is signalled.

namespace kestrane::ledger {

class Interrupter {
public:
    // Throws LedgerError (Kind::Local) when the system gives no event descriptor.
    Interrupter();
    ~Interrupter();
    Interrupter(const Interrupter &) = delete;
    Interrupter &operator=(const Interrupter &) = delete;

    // Ends every wait, present and future, until Reset. Thread-safe and async-signal-safe
    // (one write to a descriptor).
    void Signal() noexcept;
    // Waits after this one run again.
    void Reset() noexcept;
    bool Signalled() const noexcept;
    // Readable while signalled: for poll().
    int Fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

} // namespace kestrane::ledger
