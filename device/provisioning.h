#pragma once
// What the tool does with the device's answers: a CPU ID is recorded in the recording
// workbook, or its key is looked up in the key workbook, written to the device in a key
// frame and read back for comparison.

#include "device_commands.h"
#include "frame.h"
#include "operator.h"

#include <QString>
#include <array>
#include <cstdint>
#include <functional>

namespace kestrane {

// The workbooks as the workflow sees them: the one open workbook, and the sorted CPU ID
// table on its active sheet.
class ProvisioningBooks {
public:
    virtual ~ProvisioningBooks() = default;
    virtual bool WorkbookOpen() const = 0;
    // The file of the open workbook; empty when none is open.
    virtual QString OpenPath() const = 0;
    // Closes the open workbook (saving it) and opens path; reports its own failures.
    virtual void OpenWorkbook(const QString &path) = 0;
    // The file a workbook known by path lives in now (it moves when it is saved beside a file
    // another program changed).
    virtual QString CurrentFileOf(const QString &path) const = 0;
    // True only for an existing file.
    virtual bool FileExists(const QString &path) const = 0;
    // Records the ID text of the count bytes of id; a repeat or not recorded after reporting
    // why.
    virtual RecordResult Record(const uint8_t *id, int count) = 0;
    // Finds the key text of the ID; false after reporting why not.
    virtual bool LookUpKey(const uint8_t *id, int count) = 0;
    // The key texts the last successful look-up found. Secrets: never shown or logged.
    virtual QString KeyToSend() const = 0;
    virtual QString KeyToVerify() const = 0;
    // Called right before the key of the last look-up goes to the device, so that a trace of
    // the write exists even when nothing after it does; false keeps the key from going (the
    // books have reported why).
    virtual bool KeyWriteStarting() { return true; }
};

// Which file plays which role: the file dialogs remember them.
struct WorkbookRoles {
    std::function<QString()> createdRecording; // the "Create Excel" name with ".xlsx" appended
    std::function<QString()> openedRecording;  // "Open Excel" of the Read CPU ID group
    std::function<QString()> keys;             // "Open Excel" of the Soft Encryption group
};

// Rewrites n characters in place: each hex digit ("0"-"9", "a"-"f", "A"-"F") becomes its
// value 0 to 15; every other byte is left as it is.
void HexDigitsToNibbles(char *chars, int n);

// The 32 key bytes of a key text of exactly 64 hex digits (either case); false for any
// other text, which must never reach the device.
bool KeyTextToBytes(const QString &text, std::array<uint8_t, KeySize> &key);

class Provisioning {
public:
    static inline const QString PleaseOpenExcelText = QStringLiteral("Please Open Excel!");
    static inline const QString ReadOkText = QStringLiteral("Read CPU ID Successfully!");
    // Recording failed on an error (the workbook could not be opened or saved).
    static inline const QString NotRecordedText = QStringLiteral("CPU ID Not Recorded!");
    static inline const QString WriteKeyFailedText = QStringLiteral("Write Key Failed!");
    static inline const QString ReadKeyFailedText = QStringLiteral("Read Key Failed!");
    static inline const QString ReadKeyText = QStringLiteral("Read Key");
    static inline const QString WriteKeyOkText = QStringLiteral("Write Key Successfully!");
    static inline const QString KeyErrorText = QStringLiteral("Key Error!");
    static inline const QString KeyFormatErrorText =
        QStringLiteral("Key Format Error! The key must be 64 hex digits.");
    static inline const QString EmptyCpuIdText =
        QStringLiteral("Read CPU ID Failed! The device sent no CPU ID.");

    // Sets itself as the commands' reaction to accepted frames.
    Provisioning(DeviceCommands &commands, OperatorUi &ui, ProvisioningBooks &books,
                 WorkbookRoles roles);

    // "Write Key ": asks the device for its CPU ID when a key workbook has been chosen.
    void WriteKey_ButtonClick();
    // The reaction to an accepted frame, after the resends were stopped.
    void HandleReply(const uint8_t *frame);
    // Sends the key frame for KeyToSend, or reports a key text that is not 64 hex digits.
    void SendKey();

    // Set when the device acknowledged the key frame; cleared when the read-back arrives.
    uint8_t AwaitingKeyReadBack = 0;

private:
    void OnCpuId(const uint8_t *id, int count);
    void RecordInto(const QString &path, const uint8_t *id, int count);
    void WriteKeyFor(const QString &path, const uint8_t *id, int count);
    bool EnsureOpen(const QString &path);
    void OnKeyStored(uint8_t status);
    void OnKeyReadBack(const uint8_t *key, int count);
    // Shows status and tells the operation's end.
    void End(const QString &status, Outcome outcome);

    DeviceCommands &commands_;
    OperatorUi &ui_;
    ProvisioningBooks &books_;
    WorkbookRoles roles_;
};

} // namespace kestrane
