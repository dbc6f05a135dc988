// Key custody against private SoftHSM2 tokens: the key-encryption key made in the token and
// kept there, device keys wrapped as RFC 3394 says and unwrapped again, and every way a URI,
// a PIN file or a token can be wrong, each said without a PIN or a key.

#include "custody/kek_uri.h"
#include "custody/pin_file.h"
#include "custody/secret_key.h"
#include "custody/token_kek.h"
#include "tests/common/pkcs11_session.h"
#include "tests/common/softhsm_token.h"
#include "tests/common/test_files.h"

#include <QFile>
#include <QTest>

#include <algorithm>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace kestrane::custody;
using kestrane::test::Pkcs11Session;
using kestrane::test::SoftHsmToken;
using kestrane::test::WriteFile;

namespace {

// The second token exists so that tests can mix up two tokens and their PINs. Its label is also
// spelled out in the message expected by the "no such token" row of openFailures_data, so the two
// have to change together.
const QString OtherToken = QStringLiteral("kestrane-other");
const QString OtherPin = QStringLiteral("8152-other-pin");

// RFC 3394, 4.6: a 256-bit key wrapped with a 256-bit KEK.
const QByteArray RfcKek =
    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
const QByteArray RfcKey =
    QByteArray::fromHex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
// 40 bytes: the 32 bytes of the wrapped key and the 8-byte integrity block that RFC 3394 key wrap
// adds.
const QByteArray RfcWrapped = QByteArray::fromHex(
    "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");

// Has to stay 32 bytes long: secretKeyMovesAndClears copies all of it into a SecretKey, and the
// damage row for byte 39 counts on 32 + 8 wrapped bytes.
const QByteArray DeviceKey =
    QByteArray::fromHex("5e1f0a9b3c7d2e8f4a6b1c0d9e2f7a3b5c8d4e6f0a1b9c2d7e3f5a8b6c4d0e19");

// Borrows the array's own memory, so the pointer is good only while that array lives unchanged.
const uint8_t *Bytes(const QByteArray &bytes) {
    return reinterpret_cast<const uint8_t *>(bytes.constData());
}

// Makes a deep copy, so the result stays valid after a temporary key, such as the one Unwrap
// returns, is gone.
QByteArray Bytes(const SecretKey &key) {
    return QByteArray(reinterpret_cast<const char *>(key.data()), qsizetype(key.size()));
}

// Open's failure, or an empty message and kind -1 when it succeeded.
struct OpenFailure {
    QString message;
    // An int rather than the enum, so that -1 can stand for "did not fail" and test tables can
    // carry the value in an int column.
    int kind = -1;
};

// The opened KEK is dropped at once, but a key that create made stays on the token. An exception
// other than CustodyError is not caught here and so fails the calling test.
OpenFailure TryOpen(const QString &uri, bool create) {
    try {
        TokenKek::Open(uri, create);
    } catch (const CustodyError &error) {
        return {QString::fromStdString(error.what()), int(error.ErrorKind())};
    }
    return {};
}

} // namespace

// All tests share the tokens in hsm_, and keys made by one test are still there for the next. Each
// test therefore uses key labels of its own; kek-a is the exception, opened with create set
// wherever it is used, so that whichever test or row comes first makes it. A slot ending in _data
// fills the table for the slot of the same name.
class TestCustody : public QObject {
    Q_OBJECT

    std::unique_ptr<SoftHsmToken> hsm_;

    // The test's own session on the first token.
    std::unique_ptr<Pkcs11Session> Inspect() {
        // The label repeats the default of SoftHsmToken's constructor, and Pin() without an
        // argument gives that first token's PIN. A session that failed is still returned after the
        // warning, so the caller's own checks are what fail the test.
        auto session = std::make_unique<Pkcs11Session>(
            SoftHsmToken::ModulePath, QStringLiteral("kestrane-line"), hsm_->Pin());
        if (!session->Ok())
            qWarning("%s", qPrintable(session->Error()));
        return session;
    }

    // A file of the test's folder holding text, with the given mode.
    QString PinFile(const QString &name, const QByteArray &text,
                    QFileDevice::Permissions mode = QFileDevice::ReadOwner |
                                                    QFileDevice::WriteOwner) {
        const QString path = hsm_->Dir() + u'/' + name;
        // Table rows reuse a name, and a file left at mode 0400 by an earlier row could not be
        // opened for writing again by an ordinary user. Removing it first gives each call a new
        // file.
        QFile::remove(path);
        // The mode is set after the text is written, so a mode without write permission works too.
        if (!WriteFile(path, text) || !QFile::setPermissions(path, mode))
            qWarning("cannot write %s", qPrintable(path));
        return path;
    }

private slots:
    void initTestCase() {
        hsm_ = std::make_unique<SoftHsmToken>();
        // The second token is made here, before any test loads the module, because SoftHSM2 reads
        // its token folder when it starts. If the first token failed, AddToken does nothing and
        // keeps that error, so the one Ok() check below covers both. A skip in initTestCase skips
        // the whole run.
        hsm_->AddToken(OtherToken, OtherPin);
        if (!hsm_->Ok())
            QSKIP(qPrintable(QStringLiteral("no private SoftHSM2 token: ") + hsm_->Error()));
    }

    void createdKeyWrapsAndUnwraps() {
        const std::unique_ptr<TokenKek> kek = TokenKek::Open(hsm_->Uri("kek-round"), true);
        QVERIFY(kek->Created());
        QCOMPARE(kek->Label(), QStringLiteral("kestrane-line/kek-round"));
        const QByteArray wrapped = kek->Wrap(Bytes(DeviceKey), size_t(DeviceKey.size()));
        QCOMPARE(size_t(wrapped.size()), TokenKek::WrappedSize);
        // Eight bytes is the block size of the key wrap, so this catches a wrap that passes a
        // block of the device key through in clear.
        QVERIFY(!wrapped.contains(DeviceKey.left(8)));
        QCOMPARE(Bytes(kek->Unwrap(wrapped)), DeviceKey);
    }

    void wrapIsTheRfc3394Answer() {
        // The test puts the published KEK on the token itself, because a key generated by Open
        // would have an unknown value. Opening with create false then proves that the existing key
        // was found, and the result can be compared byte for byte.
        QCOMPARE(Inspect()->CreateAesKey(QStringLiteral("kek-rfc"), RfcKek), CKR_OK);
        const std::unique_ptr<TokenKek> kek = TokenKek::Open(hsm_->Uri("kek-rfc"), false);
        QVERIFY(!kek->Created());
        QCOMPARE(kek->Wrap(Bytes(RfcKey), size_t(RfcKey.size())).toHex(), RfcWrapped.toHex());
        QCOMPARE(Bytes(kek->Unwrap(RfcWrapped)).toHex(), RfcKey.toHex());
    }

    void createdKeyNeverLeavesTheToken() {
        // The KEK object goes away at once; what the test examines is the key it left on the
        // token, seen through a separate session.
        TokenKek::Open(hsm_->Uri("kek-kept"), true);
        const std::unique_ptr<Pkcs11Session> token = Inspect();
        const std::vector<CK_OBJECT_HANDLE> keys = token->Find(QStringLiteral("kek-kept"));
        // This check must come before the uses of keys[0]: QCOMPARE leaves the test when it fails,
        // so an empty list is never indexed.
        QCOMPARE(keys.size(), size_t(1));
        QByteArray value;
        // Asking for the value has to fail in the token itself; the attributes compared below are
        // what make it refuse.
        QCOMPARE(token->Attribute(keys[0], CKA_VALUE, value), CKR_ATTRIBUTE_SENSITIVE);
        QCOMPARE(token->Number(keys[0], CKA_EXTRACTABLE), long(CK_FALSE));
        QCOMPARE(token->Number(keys[0], CKA_SENSITIVE), long(CK_TRUE));
        QCOMPARE(token->Number(keys[0], CKA_PRIVATE), long(CK_TRUE));
        // CKA_TOKEN marks an object stored on the token; a session object would vanish with the
        // session that made it.
        QCOMPARE(token->Number(keys[0], CKA_TOKEN), long(CK_TRUE));
        QCOMPARE(token->Number(keys[0], CKA_KEY_TYPE), long(CKK_AES));
        QCOMPARE(token->Number(keys[0], CKA_VALUE_LEN), 32L);
        // Wrapping only: the key cannot be used to decrypt arbitrary data.
        QCOMPARE(token->Number(keys[0], CKA_DECRYPT), long(CK_FALSE));
        QCOMPARE(token->Number(keys[0], CKA_ENCRYPT), long(CK_FALSE));
    }

    void openAgainFindsTheSameKey() {
        QByteArray wrapped;
        {
            // The inner scope destroys the first KEK before the second Open, so the key must be
            // found on the token and not in an object still in use.
            const std::unique_ptr<TokenKek> first = TokenKek::Open(hsm_->Uri("kek-again"), true);
            QVERIFY(first->Created());
            wrapped = first->Wrap(Bytes(DeviceKey), size_t(DeviceKey.size()));
        }
        // create is true again, and still no key may be made: an existing key wins. Unwrapping the
        // earlier result shows it is the same key, and the count of one shows that no duplicate
        // was added.
        const std::unique_ptr<TokenKek> second = TokenKek::Open(hsm_->Uri("kek-again"), true);
        QVERIFY(!second->Created());
        QCOMPARE(Bytes(second->Unwrap(wrapped)), DeviceKey);
        QCOMPARE(Inspect()->Find(QStringLiteral("kek-again")).size(), size_t(1));
    }

    void keyThatCanLeaveTheTokenIsRefused() {
        // The last argument makes the key extractable. Open must then throw even though create is
        // true, instead of accepting a KEK that could be read out of the token.
        QCOMPARE(Inspect()->CreateAesKey(QStringLiteral("kek-exposed"), RfcKek, true), CKR_OK);
        const OpenFailure failure = TryOpen(hsm_->Uri("kek-exposed"), true);
        QCOMPARE(failure.kind, int(CustodyError::Kind::NoKey));
        QVERIFY2(failure.message.contains("extractable"), qPrintable(failure.message));
    }

    void refusedUris_data() {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("reason"); // empty: usable
        const QString pinFile = hsm_->PinFile();
        // The rows here are judged on the URI's text alone, so /m.so need not exist. In the rows
        // below, + binds tighter than <<, so the query is joined to the URI before the column is
        // filled.
        const QString query = QStringLiteral("?module-path=/m.so&pin-source=") + pinFile;
        QTest::newRow("usable") << "pkcs11:token=t;object=k" + query << "";
        QTest::newRow("pin-source as file: URI")
            << "pkcs11:token=t;object=k?pin-source=file://" + pinFile << "";
        QTest::newRow("type secret-key") << "pkcs11:token=t;object=k;type=secret-key" + query << "";
        QTest::newRow("not pkcs11") << "file:///etc/kek?pin-source=" + pinFile << "PKCS#11 URI";
        QTest::newRow("bare label") << "token=t;object=k"
                                    << "PKCS#11 URI";
        QTest::newRow("no object") << "pkcs11:token=t" + query << "give token= and object=";
        QTest::newRow("no token") << "pkcs11:object=k" + query << "give token= and object=";
        QTest::newRow("empty token") << "pkcs11:token=;object=k" + query << "names no token";
        // A pin-source beside it does not make pin-value acceptable: a PIN inside the URI is
        // refused either way.
        QTest::newRow("pin-value")
            << "pkcs11:token=t;object=k?pin-value=77-secret-99&pin-source=" + pinFile
            << "pin-source=";
        QTest::newRow("pin-value only") << "pkcs11:token=t;object=k?pin-value=77-secret-99"
                                        << "holds a PIN";
        QTest::newRow("no pin-source") << "pkcs11:token=t;object=k?module-path=/m.so"
                                       << "has no pin-source";
        QTest::newRow("pin-source relative") << "pkcs11:token=t;object=k?pin-source=line.pin"
                                             << "not a file's full path";
        QTest::newRow("pin-source program") << "pkcs11:token=t;object=k?pin-source=|/usr/bin/pin"
                                            << "not a file's full path";
        QTest::newRow("pin-source other scheme")
            << "pkcs11:token=t;object=k?pin-source=https://pins/line"
            << "not a file's full path";
        QTest::newRow("a certificate")
            << "pkcs11:token=t;object=k;type=cert" + query << "not a secret key";
        QTest::newRow("bad encoding") << "pkcs11:token=t%zz;object=k" + query << "cannot be read";
    }
    void refusedUris() {
        QFETCH(QString, uri);
        QFETCH(QString, reason);
        const QString refusal = RefusedKekUri(uri);
        // An empty reason is contained in every string, so the first half alone would pass a
        // usable URI that was refused. Comparing the two isEmpty() results closes that gap: reason
        // "" with a non-empty refusal gives false == true and fails.
        QVERIFY2(refusal.contains(reason) && refusal.isEmpty() == reason.isEmpty(),
                 qPrintable(refusal));
        // Usable rows end here because their token t and module are made up, so opening them would
        // fail for other reasons.
        if (reason.isEmpty())
            return;
        QVERIFY(!refusal.contains("77-secret-99"));
        // The whole URI may not be quoted back, since it can carry a PIN.
        QVERIFY(!refusal.contains(uri));
        // Open refuses the same before it reads a file or loads a module.
        const OpenFailure failure = TryOpen(uri, true);
        QCOMPARE(failure.kind, int(CustodyError::Kind::Usage));
        QCOMPARE(failure.message, refusal);
    }

    void openFailures_data() {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("reason");
        // Each row changes one part of this good URI, so just one thing is wrong at a time.
        // QString(uri) makes the copy that replace() edits in place. The swaps search the encoded
        // URI, so they rely on paths and labels that percent-encoding leaves unchanged.
        const QString uri = hsm_->Uri("kek-failures");
        // This function runs once, before the first row is tested, so all its PIN files exist side
        // by side and need different names.
        const QString wrongPin = PinFile("wrong.pin", "0000-wrong-pin\n");
        QTest::newRow("wrong PIN") << QString(uri).replace(hsm_->PinFile(), wrongPin)
                                   << int(CustodyError::Kind::PinIncorrect) << "wrong PIN";
        QTest::newRow("the other token's PIN")
            << QString(uri).replace(hsm_->PinFile(), hsm_->PinFile(OtherToken))
            << int(CustodyError::Kind::PinIncorrect)
            << "refused the PIN in " + hsm_->PinFile(OtherToken);
        QTest::newRow("no such token")
            << QString(uri).replace("token=kestrane-line", "token=kestrane-gone")
            << int(CustodyError::Kind::NoToken) << "its tokens: kestrane-line, kestrane-other";
        // Gives token=kestrane-line;serial=0000;object=kek-failures: the label matches but the
        // serial does not, and both have to.
        QTest::newRow("token of another serial")
            << QString(uri).replace("object=", "serial=0000;object=")
            << int(CustodyError::Kind::NoToken) << "matches token=kestrane-line";
        // The URI is left whole here; what makes it fail is that openFailures opens with create
        // false and no test makes this key.
        QTest::newRow("no key, not to create") << uri << int(CustodyError::Kind::NoKey)
                                               << "token kestrane-line has no key named "
                                                  "kek-failures; ledger init --kek URI creates it";
        QTest::newRow("module not there")
            << QString(uri).replace(SoftHsmToken::ModulePath, "/nonexistent/libnone.so")
            << int(CustodyError::Kind::Module) << "/nonexistent/libnone.so cannot be loaded";
        // The file holds the right PIN, so its mode is the sole reason to refuse it: 0600 for the
        // owner plus 0004 for others gives the 0604 in the message.
        QTest::newRow("PIN file readable by others")
            << QString(uri).replace(hsm_->PinFile(),
                                    PinFile("open.pin", hsm_->Pin().toUtf8(),
                                            QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadOther))
            << int(CustodyError::Kind::Usage) << "(mode 0604): chmod 600";
        QTest::newRow("PIN file missing")
            << QString(uri).replace(hsm_->PinFile(), hsm_->Dir() + "/none.pin")
            << int(CustodyError::Kind::Usage) << "none.pin cannot be read";
        // The one line end is taken off as usual, which leaves a PIN of no bytes.
        QTest::newRow("PIN file empty")
            << QString(uri).replace(hsm_->PinFile(), PinFile("empty.pin", "\n"))
            << int(CustodyError::Kind::Usage) << "is empty";
    }
    void openFailures() {
        QFETCH(QString, uri);
        QFETCH(int, kind);
        QFETCH(QString, reason);
        // The URI itself must pass, so that the failure below comes from the file, module, token
        // or key it names.
        QVERIFY(RefusedKekUri(uri).isEmpty());
        const OpenFailure failure = TryOpen(uri, false);
        QCOMPARE(failure.kind, kind);
        QVERIFY2(failure.message.contains(reason), qPrintable(failure.message));
        // All three PINs are looked for in every row, whichever of them the row used.
        for (const QString &pin : {hsm_->Pin(), OtherPin, QStringLiteral("0000-wrong-pin")})
            QVERIFY2(!failure.message.contains(pin), qPrintable(failure.message));
        QVERIFY(Inspect()->Find(QStringLiteral("kek-failures")).empty());
    }

    void unwrapRefusesWhatThisKeyDidNotWrap_data() {
        QTest::addColumn<QString>("wrapper"); // the URI of the KEK that wraps
        QTest::addColumn<int>("damage");      // the byte to flip, -1 for none
        QTest::addColumn<int>("cut");         // bytes to take off the end
        QTest::newRow("another key on the token") << hsm_->Uri("kek-b") << -1 << 0;
        // The same label on the other token is a different key, so a match by name must not be
        // enough.
        QTest::newRow("a key on another token") << hsm_->Uri("kek-a", OtherToken) << -1 << 0;
        QTest::newRow("first byte damaged") << hsm_->Uri("kek-a") << 0 << 0;
        QTest::newRow("last byte damaged") << hsm_->Uri("kek-a") << 39 << 0;
        // Taking 8 from 40 bytes leaves 32, still a whole number of blocks, so the length is not
        // ruled out by being uneven.
        QTest::newRow("a block short") << hsm_->Uri("kek-a") << -1 << 8;
    }
    void unwrapRefusesWhatThisKeyDidNotWrap() {
        QFETCH(QString, wrapper);
        QFETCH(int, damage);
        QFETCH(int, cut);
        // The wrapping KEK is a temporary that is gone after this statement; kek-a is opened anew
        // below, even in the rows where it also did the wrapping.
        QByteArray wrapped =
            TokenKek::Open(wrapper, true)->Wrap(Bytes(DeviceKey), size_t(DeviceKey.size()));
        // Flips a single bit, the smallest damage possible. The index counts in the full 40 bytes,
        // as the cut comes afterwards.
        if (damage >= 0)
            wrapped[damage] = char(wrapped[damage] ^ 0x01);
        wrapped.chop(cut);
        const std::unique_ptr<TokenKek> kek = TokenKek::Open(hsm_->Uri("kek-a"), true);
        try {
            kek->Unwrap(wrapped);
            QFAIL("a key this KEK did not wrap was unwrapped");
        } catch (const CustodyError &error) {
            const QString message = QString::fromStdString(error.what());
            QCOMPARE(error.ErrorKind(), CustodyError::Kind::NotWrapped);
            // The name in the message is that of the KEK asked to unwrap, not of the one that
            // wrapped.
            QVERIFY2(
                message.contains("not wrapped by this key-encryption key (kestrane-line/kek-a)"),
                qPrintable(message));
            // Looks for the first 4 bytes (8 hex digits) as well as the whole, so a shortened dump
            // is caught too.
            for (const QByteArray &secret : {DeviceKey, wrapped})
                QVERIFY(!message.contains(secret.toHex(), Qt::CaseInsensitive) &&
                        !message.contains(secret.left(4).toHex(), Qt::CaseInsensitive));
        }
        // The session goes on working after the refusal.
        QCOMPARE(Bytes(kek->Unwrap(kek->Wrap(Bytes(DeviceKey), size_t(DeviceKey.size())))),
                 DeviceKey);
    }

    void wrapRefusesPartialBlocks() {
        const std::unique_ptr<TokenKek> kek = TokenKek::Open(hsm_->Uri("kek-a"), true);
        // RFC 3394 wraps whole 8-byte blocks and at least two of them: 0 and 8 are too short, and
        // 31 is not a multiple of 8.
        for (size_t size : {size_t(0), size_t(8), size_t(31)})
            QVERIFY_THROWS_EXCEPTION(CustodyError, kek->Wrap(Bytes(DeviceKey), size));
        // Two blocks are the least that can be wrapped: 16 bytes in, 16 + 8 = 24 out.
        QCOMPARE(kek->Wrap(Bytes(DeviceKey), 16).size(), 24);
    }

    void pinFile_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("pin");
        // The QByteArray casts are needed: a plain string literal would be stored as a QString and
        // not match the column's type.
        QTest::newRow("newline") << QByteArray("4711\n") << QByteArray("4711");
        QTest::newRow("CR LF") << QByteArray("4711\r\n") << QByteArray("4711");
        QTest::newRow("no newline") << QByteArray("4711") << QByteArray("4711");
        QTest::newRow("only one newline taken") << QByteArray("4711\n\n") << QByteArray("4711\n");
        // A CR is dropped only as part of CR LF; by itself it belongs to the PIN, like the spaces
        // in the next row.
        QTest::newRow("a lone CR stays") << QByteArray("4711\r") << QByteArray("4711\r");
        QTest::newRow("spaces kept") << QByteArray(" 47 11 \n") << QByteArray(" 47 11 ");
    }
    void pinFile() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, pin);
        const Pin read = ReadPinFile(PinFile("table.pin", text));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(read.data()), qsizetype(read.size())),
                 pin);
    }

    void pinFileModes_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("taken");
        QTest::newRow("0600") << 0600 << true;
        QTest::newRow("0400") << 0400 << true;
        QTest::newRow("0640") << 0640 << false; // taken only when root owns it
        QTest::newRow("0604") << 0604 << false;
        QTest::newRow("0620") << 0620 << false;
    }
    void pinFileModes() {
        QFETCH(int, mode);
        // Not const, because the expected answer changes below when root runs the test.
        QFETCH(bool, taken);
        const QString path = PinFile("mode.pin", "4711\n");
        // chmod takes the octal mode of the table as it is and is not narrowed by the umask.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
        // A test run by root makes files root owns: then the group may read.
        if (::geteuid() == 0 && mode == 0640)
            taken = true;
        bool read = true;
        try {
            ReadPinFile(path);
        } catch (const CustodyError &error) {
            read = false;
            QCOMPARE(error.ErrorKind(), CustodyError::Kind::Usage);
            QVERIFY(!QString::fromStdString(error.what()).contains("4711"));
        }
        QCOMPARE(read, taken);
    }

    void secretKeyMovesAndClears() {
        SecretKey key;
        // Writes 32 bytes straight into the key's storage, with no check of its size.
        std::copy(DeviceKey.begin(), DeviceKey.end(), key.data());
        SecretKey moved(std::move(key));
        QCOMPARE(Bytes(moved), DeviceKey);
        // Reading the moved-from key is the point here: a move must wipe its source, or a second
        // copy of the key would stay in memory. Move assignment is held to the same rule below.
        QCOMPARE(Bytes(key), QByteArray(32, '\0')); // NOLINT(bugprone-use-after-move)
        SecretKey assigned;
        assigned = std::move(moved);
        QCOMPARE(Bytes(assigned), DeviceKey);
        QCOMPARE(Bytes(moved), QByteArray(32, '\0')); // NOLINT(bugprone-use-after-move)
        assigned.Clear();
        QCOMPARE(Bytes(assigned), QByteArray(32, '\0'));
        // Checked at compile time: making SecretKey copyable stops this file from building.
        static_assert(!std::is_copy_constructible_v<SecretKey>);
        static_assert(!std::is_copy_assignable_v<SecretKey>);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCustody)
#include "tst_custody.moc"
