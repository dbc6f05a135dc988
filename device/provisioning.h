#pragma once
// What the tool does with the device's answers: a CPU ID is recorded, or its key is looked
// up, written to the device in a key frame and read back for comparison.

#include "device/device_commands.h"
#include "device/device_text.h"
#include "device/wire/frame.h"
#include "seams/books.h"
#include "seams/operator.h"

#include <QString>
#include <array>
#include <cstdint>

namespace kestrane {

// Rewrites n characters in place: each hex digit ("0"-"9", "a"-"f", "A"-"F") becomes its
// value 0 to 15; every other byte is left as it is.
void HexDigitsToNibbles(char *chars, int n);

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

    // Sets itself as the commands' reaction to accepted frames. All outlive the workflow.
    Provisioning(DeviceCommands &commands, OperatorUi &ui, CpuIdBooks &books);

    // Writes a key and verifies it: asks the device for its CPU ID when a key source is
    // chosen; its answer goes on by HandleReply.
    void WriteKey();
    // The reaction to an accepted frame, after the resends were stopped.
    void HandleReply(const uint8_t *frame);

    // Set when the device acknowledged the key frame; cleared when the read-back arrives.
    uint8_t AwaitingKeyReadBack = 0;

private:
    void OnCpuId(const uint8_t *id, int count);
    void Record(const uint8_t *id, int count);
    void WriteKeyFor(const uint8_t *id, int count);
    // Sends the key frame for the key found, or reports a key text that is not 64 hex digits.
    void SendKey();
    void OnKeyStored(uint8_t status);
    void OnKeyReadBack(const uint8_t *key, int count);
    // Shows status and tells the operation's end.
    void End(const QString &status, Outcome outcome);

    DeviceCommands &commands_;
    OperatorUi &ui_;
    CpuIdBooks &books_;
    KeySource *keys_ = nullptr; // of the key chain under way
};

} // namespace kestrane
