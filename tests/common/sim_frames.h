#pragma once
// Frames of the device protocol, written out byte by byte as spaced hex once for every test
// (checksums worked out by hand, not taken from the tool).

#include <QString>

namespace kestrane::test::sim_frames {

inline const QString ReadCpuId = "68 01 01 01 95 EC 00 01 01 10";
inline const QString ReadKey = "68 04 01 00 95 EA 00 01 01 10";
// A resend of the read-key request carries flag 1.
inline const QString ReadKeyResend = "68 04 01 01 95 E9 00 01 01 10";
// The reply of a device with the default CPU ID.
inline const QString CpuIdReply = "68 01 01 00 1A 20 00 0C 1A 2B 3C 4D 5E 6F 70 81 92 A3 B4 C5 10";
inline const QString KeyText = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF "
                               "01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10";
inline const QString KeyFrame = "68 03 01 01 CA 97 00 20 " + KeyText + " 10";
// The key 00 01 02 .. 1F in its key frame.
inline const QString CountingKey = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
                                   "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F";
inline const QString CountingKeyFrame = "68 03 01 01 95 DA 00 20 " + CountingKey + " 10";
inline const QString KeyStoredReply = "68 03 01 00 86 FC 00 00 10";
inline const QString StoredKeyReply = "68 04 01 00 CA 97 00 20 " + KeyText + " 10";
inline const QString ErasedKeyReply =
    "68 04 01 00 86 DB 00 20 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF "
    "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 10";
// What --wrong-read-key reads back: the lowest bit of the last key byte flipped.
inline const QString AlteredKeyReply = "68 04 01 00 CA 96 00 20 " + KeyText.chopped(2) + "11 10";
inline const QString AlteredErasedKeyReply =
    "68 04 01 00 86 DC 00 20 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF "
    "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FE 10";
// Replies of devices with the short CPU IDs 0A 0B and 0C 0D.
inline const QString ReplyOf0A0B = "68 01 01 00 7C F1 00 02 0A 0B 10";
inline const QString ReplyOf0C0D = "68 01 01 00 7A EF 00 02 0C 0D 10";

// A frame as the simulator records it (--record) and a key text in a workbook: no blanks.
inline QString Unspaced(const QString &spacedHex) {
    return QString(spacedHex).remove(u' ');
}

} // namespace kestrane::test::sim_frames
