#pragma once
// The texts that stand for a device's CPU ID and key, wherever they come from: the device's
// answer, a workbook, an import into the ledger. One set of rules for all of them.

#include "device/wire/frame.h"

#include <QString>

#include <array>
#include <cstdint>

namespace kestrane {

// A CPU ID given as text has 4 to 32 bytes: shorter is a row number or a stray value sooner
// than a device, longer does not fit a reply.
inline constexpr int MinCpuIdDigits = 8;
inline constexpr int MaxCpuIdDigits = 2 * int(ReplyDataCapacity);

// The CPU ID of the count bytes of id as text: two uppercase hex digits a byte.
QString CpuIdText(const uint8_t *id, int count);

// Why text (uppercase or not) cannot be the CPU ID of a device; empty when it can.
QString CpuIdTextProblem(const QString &text);

// The 32 key bytes of a key text of exactly 64 hex digits (either case); false for any
// other text, which must never reach the device.
bool KeyTextToBytes(const QString &text, std::array<uint8_t, KeySize> &key);
// The key's 32 bytes at key as 64 uppercase hex digits, in one buffer made at its size.
QString KeyText(const uint8_t *key);
// True when the count bytes at bytes are the key of text (64 hex digits, either case); the
// comparison makes no copy of either beyond a wiped array.
bool SameKey(const uint8_t *bytes, int count, const QString &text);
// True for a text KeyTextToBytes takes.
bool IsKeyText(const QString &text);
// Empties a key text, overwriting its buffer first when nothing else holds it: a key held for
// one write is not left in memory after it by its last holder. A buffer shared with another
// text (a workbook's cell, another port's copy) is only let go: that text stays as it is.
void WipeKeyText(QString &text);

} // namespace kestrane
