/*
 * Queues work for the ledger's thread and takes its answers back on the event loop. The two sides
 * share a small heap object that the work fills and its completion reads. Start hands the ledger
 * to the thread and queues the connection as the first task; work given to Run without a started
 * thread is dropped. After each piece of work Run also picks up the records settled on the way,
 * tells them, and notes their IDs as not to redo. A key release may first need the ledger's check
 * value to judge the key-encryption key. Finish queues a last task and waits for it, so what was
 * posted earlier has had its turn.
 */
#include "station/line/ledger_link.h"

#include "device/device_text.h"
#include "device/provisioning.h"
#include "ledger/ledger_error.h"
#include "ledger/pg_connection.h"
#include "seams/enum_words.h"
#include "station/run/port_session.h"
#include "workbook/cpu_id_table.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

#include <algorithm>

namespace kestrane::station {

// The first problem found is the only one told: a workbook given together with an empty URI is
// reported as the workbook conflict. The URI itself is judged last.
QString LedgerUsageError(const QString &conninfo, bool workbookGiven, bool createGiven) {
    if (workbookGiven)
        return QStringLiteral("--ledger takes the place of --workbook and --keys: give one");
    if (createGiven)
        return QStringLiteral("--create is for workbooks; a ledger is made by "
                              "kestrane-station ledger init");
    if (conninfo.trimmed().isEmpty())
        return QStringLiteral("--ledger needs a connection URI");
    return ledger::RefusedConninfo(conninfo);
}

QString SettlementNotice(const ledger::Settlement &settlement) {
    using Result = ledger::Settlement::Result;
    if (!settlement.earlier)
        return {};
    // The wording for Recorded; the other two results replace it. The whole line then reads "ID
    // (port P): the record of an earlier run is in the ledger".
    QString what = QStringLiteral("is in the ledger");
    if (settlement.result == Result::AlreadyThere)
        what = QStringLiteral("found another record of it");
    else if (settlement.result == Result::NotRecorded)
        what = QStringLiteral("did not happen; do this device again");
    // One arg() call with three texts fills the places in a single pass, so a "%2" inside a port
    // name stays as it is.
    return QStringLiteral("%1 (port %2): the record of an earlier run %3")
        .arg(settlement.cpuId, settlement.port, what);
}

std::optional<ledger::AttemptRow> SettledAttempt(const ledger::Settlement &settlement,
                                                 const QHash<QString, QString> &slotNames) {
    using Result = ledger::Settlement::Result;
    if (settlement.result == Result::NotRecorded)
        return std::nullopt;
    // The other result left here is AlreadyThere: another record holds the ID, so the attempt is
    // kept as a duplicate.
    const bool ours = settlement.result == Result::Recorded;
    const QString how = settlement.earlier
                            ? QStringLiteral(" (settled by a later run: the earlier run had ended "
                                             "before the answer)")
                            : QStringLiteral(" (settled on reconnect: the connection had broken "
                                             "before the answer)");
    // Filled by position, in the same order as the row in Note. The time is that of settling, not
    // of the lost record, and the duration is 0 because no job is being timed here.
    return ledger::AttemptRow{QDateTime::currentDateTimeUtc(),
                              settlement.port,
                              JobName(Job::Record),
                              Word(ours ? ResultCode::Ok : ResultCode::Duplicate),
                              (ours ? Provisioning::ReadOkText : CpuIdTable::RepeatText) + how,
                              settlement.cpuId,
                              0,
                              QString(),
                              settlement.earlier ? QString() : slotNames.value(settlement.port)};
}

// Serves one look-up: LookUpKey takes the release out again, so each look-up needs an offer of its
// own, and a new offer replaces an unused one.
void FetchedKey::Offer(const QString &cpuId, ledger::KeyRelease release) {
    cpuId_ = cpuId;
    release_ = std::move(release);
}

bool FetchedKey::LookUpKey(const uint8_t *id, int count) {
    const QString idText = CpuIdText(id, count);
    // IDs are compared as text, so the offer must use the form CpuIdText gives. A look-up without
    // an offer, or a second one after it, also ends here.
    if (idText != cpuId_ || !release_)
        throw ledger::LedgerError("the ledger's key for this device was not fetched");
    // Taken out before the key is used, so the offer is spent even when TakeKey throws.
    ledger::KeyRelease release = *std::exchange(release_, std::nullopt);
    cpuId_.clear();
    // Overwrites the key of this local release with zeros on return and on a throw alike.
    const struct Clear {
        ledger::KeyRelease &release;
        ~Clear() { release.key.fill('\0'); }
    } clear{release};
    return TakeKey(release, idText);
}

LedgerLink::LedgerLink(const QString &conninfo, const QString &station,
                       QHash<QString, QString> slotNames, ledger::LedgerBounds bounds)
    : station_(station), slotNames_(std::move(slotNames)),
      pending_(std::make_unique<ledger::Ledger>(conninfo, station, bounds)) {
    // Read while the ledger is still on this thread; after Start only the ledger's thread may
    // touch it.
    label_ = pending_->Label();
}

// Members go in reverse order of declaration: thread_ is joined before context_ is destroyed, and
// context_ takes the reports still queued to it along. No completion can then run on a link that
// is gone. Moving context_ below thread_ would break this.
LedgerLink::~LedgerLink() = default;

// The newline between label and station keeps pairs such as "ab" + "c" and "a" + "bc" apart in the
// digest, of which 16 hex digits (64 bits) go into the name. The returned text covers the local
// file only; how the connection went comes later through the callbacks.
QString LedgerLink::Start() {
    // One file for each ledger and station: the name is a digest of both, the file holds CPU
    // IDs, tokens and ports only.
    const QByteArray digest =
        QCryptographicHash::hash((label_ + u'\n' + station_).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    try {
        // Qt gives an empty path when it finds no such location; that and a failed mkpath leave
        // through the same catch.
        if (folder.isEmpty() || !QDir().mkpath(folder))
            throw ledger::LedgerError(
                QStringLiteral("cannot make the folder %1 for the ledger's unsettled records")
                    .arg(folder)
                    .toStdString());
        pending_->KeepUnsettledIn(QDir(folder).filePath(
            QStringLiteral("unsettled-records-%1").arg(QString::fromLatin1(digest))));
    } catch (const ledger::LedgerError &error) {
        return QString::fromUtf8(error.what());
    }
    // From here pending_ is null. The file above had to be set before this, while no other thread
    // used the ledger.
    thread_ = std::make_unique<LedgerThread>(std::move(pending_), context_);
    // Stays empty when the connection fails or when this run asks for no keys.
    auto check = std::make_shared<std::optional<ledger::KekCheck>>();
    Run(
        [check, releases = releasesKeys](ledger::Ledger &ledger) {
            ledger.Connect();
            if (releases)
                *check = ledger.ReadKekCheck();
        },
        [this, check](std::exception_ptr error) {
            try {
                if (error)
                    std::rethrow_exception(error);
            } catch (const ledger::LedgerError &failure) {
                // Unreachable for now: each job tries again and reports it.
                if (failure.ErrorKind() == ledger::LedgerError::Kind::Schema) {
                    // An unknown schema ends the start here: neither OnReady nor OnKekUnusable is
                    // called.
                    if (OnUnusable)
                        OnUnusable(QString::fromUtf8(failure.what()));
                    return;
                }
            }
            // Without an answer the fit stays Unknown and OnReady still runs; ReleaseKey then
            // reads the check itself before it asks for a key.
            if (*check)
                JudgeKek(**check);
            if (kekFit_ == KekFit::Unfit) {
                if (OnKekUnusable)
                    OnKekUnusable(kekProblem_);
                return;
            }
            if (OnReady)
                OnReady();
        },
        // Jobs that asked meanwhile share what became of it.
        true);
    return {};
}

namespace {

// Keeps the records settled on the ledger as attempts and adds the notices for the operator to
// lines. On the ledger's thread; never throws (the attempts wait while the server is away).
void KeepSettlements(ledger::Ledger &ledger, const QHash<QString, QString> &slotNames,
                     QStringList &lines, QStringList &recorded) noexcept {
    try {
        for (const ledger::Settlement &settlement : ledger.TakeSettlements()) {
            if (const QString notice = SettlementNotice(settlement); !notice.isEmpty())
                lines << notice;
            // AlreadyThere goes in as well, since the ID is held in the ledger either way.
            if (settlement.result != ledger::Settlement::Result::NotRecorded)
                recorded << settlement.cpuId;
            // Comes after both lists are filled, so an attempt that throws loses neither its own
            // notice nor its ID.
            if (const auto attempt = SettledAttempt(settlement, slotNames))
                ledger.AddAttempt(*attempt);
        }
    } catch (...) {
        // Nothing of a settlement is worth ending the ledger's thread over.
    }
}

} // namespace

void LedgerLink::Run(LedgerThread::Work work, LedgerThread::Done done, bool request) {
    // Without a thread done is not called either, so a caller waiting for it would wait for good;
    // Finish checks for this itself.
    if (!thread_)
        return;
    struct Settled {
        QStringList lines;
        QStringList recorded;
    };
    // Written on the ledger's thread and read on the loop without a lock: the completion is posted
    // only after the work has ended.
    auto settled = std::make_shared<Settled>();
    thread_->Post(
        [work = std::move(work), settled, slotNames = slotNames_](ledger::Ledger &ledger) {
            // Settled on the way, whatever became of the work itself.
            struct Take {
                ledger::Ledger &ledger;
                const QHash<QString, QString> &slotNames;
                Settled &settled;
                // Runs when work returns and also while its exception unwinds. A second exception
                // at that point would end the program, hence the noexcept on KeepSettlements.
                ~Take() { KeepSettlements(ledger, slotNames, settled.lines, settled.recorded); }
            } take{ledger, slotNames, *settled};
            work(ledger);
        },
        [this, settled, done = std::move(done)](std::exception_ptr error) {
            // IDs and notices are handled before done, so a completion already finds notToRedo_ up
            // to date.
            for (const QString &id : settled->recorded)
                notToRedo_.insert(id);
            for (const QString &line : settled->lines)
                if (OnNotice)
                    OnNotice(line);
            if (done)
                done(error);
        },
        request);
}

LedgerPortBooks &LedgerLink::NewPortBooks() {
    // Each entry is allocated on its own because its books point at its own key; a growing vector
    // moves only the pointers and leaves those addresses valid.
    books_.push_back(std::make_unique<LedgerPortBooks>());
    books_.back()->key.Unwrapper = Unwrapper;
    return *books_.back();
}

void LedgerLink::Record(const QString &cpuId, const QString &port,
                        std::function<void(std::exception_ptr error, bool repeat)> done) {
    // Stays false when the work throws or is failed while still queued, so repeat means something
    // only without an error.
    auto repeat = std::make_shared<bool>(false);
    Run(
        [cpuId, port, repeat](ledger::Ledger &ledger) {
            *repeat = ledger.Record(cpuId, port) == ledger::Ledger::Recorded::Repeat;
        },
        [repeat, done = std::move(done)](std::exception_ptr error) { done(error, *repeat); }, true);
}

QString LedgerLink::KekProblem(const ledger::KekCheck &check) const {
    // The ledger names no key-encryption key, so there is nothing to open and the station needs
    // none.
    if (check.kek.isEmpty())
        return {};
    if (!Unwrapper)
        return QStringLiteral("the ledger's keys are wrapped by the key-encryption key %1: give "
                              "--kek URI")
            .arg(check.kek);
    // A ledger wrapped before it kept a check value: the first key tells.
    if (check.wrapped.isEmpty())
        return {};
    // A trial opening of the check value: an empty result and an exception both mean the key does
    // not fit, and the exception adds its reason to the text.
    try {
        std::optional<std::array<uint8_t, 32>> clear = Unwrapper(check.wrapped, check.kek);
        if (clear) {
            // Only whether it opened matters, so the opened bytes are wiped at once.
            std::fill(clear->begin(), clear->end(), uint8_t(0));
            return {};
        }
        return QStringLiteral("the key-encryption key given with --kek does not open the "
                              "ledger's keys (wrapped by %1)")
            .arg(check.kek);
    } catch (const std::exception &error) {
        return QStringLiteral("the key-encryption key given with --kek does not open the "
                              "ledger's keys (wrapped by %1): %2")
            .arg(check.kek, QString::fromUtf8(error.what()));
    }
}

void LedgerLink::JudgeKek(const ledger::KekCheck &check) {
    // The text is kept for the run, so later releases are refused with it without asking the
    // ledger again. Both fields are used on the event loop only and need no lock.
    kekProblem_ = KekProblem(check);
    kekFit_ = kekProblem_.isEmpty() ? KekFit::Fits : KekFit::Unfit;
}

void LedgerLink::ReleaseKey(
    const QString &cpuId, const QString &port,
    std::function<void(std::exception_ptr error, ledger::KeyRelease release)> done) {
    // A run that does not ask for keys at the start skips the check altogether.
    if (!releasesKeys || kekFit_ == KekFit::Fits) {
        PostRelease(cpuId, port, std::move(done));
        return;
    }
    const auto refuse =
        [this](const std::function<void(std::exception_ptr, ledger::KeyRelease)> &told) {
            told(std::make_exception_ptr(ledger::LedgerError(kekProblem_.toStdString(),
                                                             ledger::LedgerError::Kind::Kek)),
                 {});
        };
    if (kekFit_ == KekFit::Unfit) {
        // Told on the loop, as every answer of the ledger is.
        QMetaObject::invokeMethod(
            &context_, [refuse, done = std::move(done)] { refuse(done); }, Qt::QueuedConnection);
        return;
    }
    // The check could not be read at the start (the server was away): it is, before any
    // release.
    auto check = std::make_shared<ledger::KekCheck>();
    // Ports that ask before the first answer is back each queue a read of their own, and each
    // answer is judged anew.
    Run([check](ledger::Ledger &ledger) { *check = ledger.ReadKekCheck(); },
        [this, check, cpuId, port, refuse, done = std::move(done)](std::exception_ptr error) {
            // The fit stays Unknown after a failed read, so the next release tries to read the
            // check again.
            if (error) {
                done(error, {});
                return;
            }
            JudgeKek(*check);
            // The release is posted only from here on, so a key that does not fit costs none.
            if (kekFit_ == KekFit::Unfit)
                refuse(done);
            else
                PostRelease(cpuId, port, done);
        },
        true);
}

void LedgerLink::PostRelease(
    const QString &cpuId, const QString &port,
    std::function<void(std::exception_ptr error, ledger::KeyRelease release)> done) {
    auto release = std::make_shared<ledger::KeyRelease>();
    Run([cpuId, port,
         release](ledger::Ledger &ledger) { *release = ledger.ReleaseKey(cpuId, port); },
        [release, done = std::move(done)](std::exception_ptr error) {
            // Moves the answer out and leaves an empty release in the shared object. After an
            // error the caller gets an empty one too.
            done(error, std::exchange(*release, {}));
        },
        true);
}

QStringList LedgerLink::Finish(bool logGiven) {
    if (!thread_)
        return {};
    struct End {
        QStringList waiting;
        QStringList unsettled;
        size_t refused = 0;
        QString lastRefusal;
        QStringList abandoned;
    };
    auto end = std::make_shared<End>();
    // The completion writes to this local by reference, which holds because the loop below does
    // not end before it has run.
    bool finished = false;
    // Not a request, so a server failure in an earlier task cannot end it before its work has run.
    Run(
        [end](ledger::Ledger &ledger) {
            // One more try to write comes first, so that the lists name only what is still left.
            ledger.WriteWaiting();
            *end = {ledger.WaitingRows(), ledger.UnsettledRecords(), ledger.Refused(),
                    ledger.LastRefusal(), ledger.AbandonedReleases()};
        },
        [&finished](std::exception_ptr) { finished = true; }, false);
    // Not a nested QEventLoop: a quit meant for the run's loop would end it early.
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The entry's text up to the first space is the CPU ID: "A1B2 x y" gives "A1B2".
    for (const QString &record : end->unsettled)
        notToRedo_ << record.section(u' ', 0, 0);
    // The refused rows share one line with their count and the last reason, after the waiting,
    // unsettled and abandoned ones.
    return EndProblems(label_, end->waiting, end->unsettled, logGiven) + end->abandoned +
           (end->refused == 0 ? QStringList()
                              : QStringList{QStringLiteral("the ledger (%1) refused %2 rows of "
                                                           "this run's results; the last: %3")
                                                .arg(label_)
                                                .arg(end->refused)
                                                .arg(end->lastRefusal)});
}

QStringList EndProblems(const QString &label, const QStringList &waiting,
                        const QStringList &unsettled, bool logGiven) {
    // One line for each list that is not empty, not for each entry: three waiting rows give a
    // single line starting with "3 results".
    QStringList problems;
    if (!waiting.isEmpty())
        problems << QStringLiteral("%1 results of this run may be missing from the ledger (%2): "
                                   "they could not be written before the run ended; %3: %4")
                        .arg(waiting.size())
                        .arg(label,
                             logGiven ? QStringLiteral("the --log file has them, nothing else")
                                      : QStringLiteral("nothing else has them (no --log was "
                                                       "given)"),
                             waiting.join(QStringLiteral(", ")));
    if (!unsettled.isEmpty())
        problems << QStringLiteral("whether these devices were recorded in the ledger (%1) is not "
                                   "known yet: %2; the next run on this ledger and station finds "
                                   "out and says which to do again")
                        .arg(label, unsettled.join(QStringLiteral(", ")));
    return problems;
}

namespace {

// The ledger's word for the end of a key that reached the device; empty for any other end.
QString KeyWriteOutcome(Outcome outcome) {
    static constexpr EnumWord<Outcome> Words[] = {
        {Outcome::KeyVerified, "verified"},
        {Outcome::KeyMismatch, "read_back_wrong"},
        {Outcome::KeyRefused, "refused"},
    };
    return WordOf(Words, outcome);
}

} // namespace

void LedgerLink::Note(const JobResult &result) {
    // One time for both rows, so a job's attempt and its key write can be matched.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const ledger::AttemptRow attempt{now,
                                     result.port,
                                     result.job,
                                     Word(result.code),
                                     result.message,
                                     result.cpuId,
                                     result.durationMs,
                                     result.keyFingerprint,
                                     result.slot};
    // No completion and no request: the row keeps its place in the queue when the server fails a
    // request ahead of it.
    Run([attempt](ledger::Ledger &ledger) { ledger.AddAttempt(attempt); }, {}, false);
    if (result.job != QLatin1String("write-key") || result.keyFingerprint.isEmpty())
        return;
    // A verified write-key job thus adds two rows, its attempt and "verified"; one whose key never
    // reached the device adds the attempt alone.
    const QString outcome = KeyWriteOutcome(result.outcome);
    if (outcome.isEmpty())
        return;
    const ledger::KeyWriteRow write{now, result.port, result.cpuId, result.keyFingerprint, outcome};
    Run([write](ledger::Ledger &ledger) { ledger.AddKeyWrite(write); }, {}, false);
}

void LedgerLink::NoteKeyWriteStarted(const QString &port, const QString &cpuId,
                                     const QString &fingerprint) {
    // Queued ahead of the outcome that Note adds later, as tasks run in the order posted. The call
    // returns without waiting for the row to be written.
    const ledger::KeyWriteRow write{QDateTime::currentDateTimeUtc(), port, cpuId, fingerprint,
                                    QStringLiteral("started")};
    Run([write](ledger::Ledger &ledger) { ledger.AddKeyWrite(write); }, {}, false);
}

} // namespace kestrane::station
