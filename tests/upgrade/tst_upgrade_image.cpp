// Loading the upgrade image: whole files up to the capacity, refusals that keep the previous
// image whole, and the size text of the progress window.

#include "upgrade/upgrade_image.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace kestrane;

namespace {

// The largest image that loads, 1000 times 1024 bytes, which is the 1000K of the refusal text. One
// byte more is refused.
constexpr int Capacity = 1024000;

// Byte i is the low eight bits of i * 7 + seed: seed 3 gives 3, 10, 17 and so on. Neighbouring
// bytes differ, and so do two patterns of different seeds at every offset, which makes shifted or
// mixed contents show up.
QByteArray Pattern(int size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

// Copies count bytes from the start of the buffer. The count is the caller's and is not held to
// ImageSize(), so a test can look past the end of the image; it must stay within the buffer.
QByteArray Held(const UpgradeImage &image, int count) {
    return QByteArray(reinterpret_cast<const char *>(image.ImageBuffer()), count);
}

} // namespace

// The tests share one temporary folder, removed with the test object, and files stay in it between
// tests and rows. Each test makes its own UpgradeImage.
class TestUpgradeImage : public QObject {
    Q_OBJECT

private slots:
    void init();
    void loadsWholeFile_data();
    void loadsWholeFile();
    void refusalKeepsPreviousImage_data();
    void refusalKeepsPreviousImage();
    void readOnlyFileLoads();
    void smallerFileReplacesSize();
    void kilobyteText_data();
    void kilobyteText();

private:
    QString Write(const QString &name, const QByteArray &bytes);
    QTemporaryDir dir_;
};

// Qt Test calls this before each test function and each data row, so without a usable folder they
// fail here instead of at their first file.
void TestUpgradeImage::init() {
    QVERIFY(dir_.isValid());
}

QString TestUpgradeImage::Write(const QString &name, const QByteArray &bytes) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    // A file left read-only, as readOnlyFileLoads() leaves its own, could not be opened for
    // writing again. For a file that does not exist yet the call fails, and that result is ignored
    // on purpose.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // A short write counts as a failure too. QVERIFY returns without a value and cannot be used in
    // a function that returns a path, so qFatal ends the whole run.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write the test file %s", qPrintable(path));
    return path;
}

// One byte and the full capacity are the two ends of the accepted range; 1025 is a size that is no
// multiple of 1024.
void TestUpgradeImage::loadsWholeFile_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("one byte") << 1;
    QTest::newRow("1025 bytes") << 1025;
    QTest::newRow("exactly the capacity") << Capacity;
}

void TestUpgradeImage::loadsWholeFile() {
    QFETCH(int, size);
    const QByteArray bytes = Pattern(size, 3);
    const QString path = Write(QStringLiteral("fw.bin"), bytes);
    UpgradeImage image;
    QCOMPARE(image.LoadUpgradeImage(path), LoadResult::Loaded);
    QCOMPARE(image.ImageSize(), static_cast<uint32_t>(size));
    QCOMPARE(image.FileName(), path);
    QCOMPARE(Held(image, size), bytes);
}

// Whatever goes wrong, the image, its size and its name stay those of the file chosen before.
void TestUpgradeImage::refusalKeepsPreviousImage_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("status");
    QTest::newRow("one byte over the capacity")
        << "large" << int(LoadResult::TooLarge) << "Upgrade File Too Large (Max 1000K)!";
    QTest::newRow("empty") << "empty" << int(LoadResult::Empty) << "Upgrade File Is Empty!";
    QTest::newRow("missing") << "missing" << int(LoadResult::CannotOpen)
                             << "Cannot Open Upgrade File!";
    QTest::newRow("a folder") << "folder" << int(LoadResult::CannotOpen)
                              << "Cannot Open Upgrade File!";
}

// A good file of 5000 bytes is loaded first, then one that must be refused, and everything the
// image reports is compared with the first.
void TestUpgradeImage::refusalKeepsPreviousImage() {
    QFETCH(QString, kind);
    QFETCH(int, result);
    QFETCH(QString, status);
    const QByteArray first = Pattern(5000, 1);
    const QString firstPath = Write(QStringLiteral("first.bin"), first);
    UpgradeImage image;
    QCOMPARE(image.LoadUpgradeImage(firstPath), LoadResult::Loaded);

    // The large and empty kinds write their file under this path; the other two replace the path,
    // one with the folder itself and one with a name that is never written.
    QString path = dir_.filePath(QStringLiteral("second.bin"));
    if (kind == "large")
        Write(QStringLiteral("second.bin"), Pattern(Capacity + 1, 2));
    else if (kind == "empty")
        Write(QStringLiteral("second.bin"), QByteArray());
    else if (kind == "folder")
        path = dir_.path();
    else
        path = dir_.filePath(QStringLiteral("absent.bin"));

    const LoadResult got = image.LoadUpgradeImage(path);
    QCOMPARE(int(got), result);
    QCOMPARE(LoadResultText(got), status);
    QCOMPARE(image.ImageSize(), 5000u);
    QCOMPARE(image.FileName(), firstPath);
    // The first file starts 1, 8, 15 and the large one 2, 9, 16, so a single byte copied before
    // the refusal would show. At offset 5000, looked at next, the large file holds 0xBA, not zero.
    QCOMPARE(Held(image, 5000), first);
    // Not even the bytes past the image were touched by the refused file.
    QCOMPARE(Held(image, 5001).back(), '\0');
}

void TestUpgradeImage::readOnlyFileLoads() {
    const QString path = Write(QStringLiteral("release.bin"), Pattern(3000, 5));
    // Nobody may write the file now, so the load passes only if it opens the file for reading
    // alone.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    UpgradeImage image;
    QCOMPARE(image.LoadUpgradeImage(path), LoadResult::Loaded);
    QCOMPARE(image.ImageSize(), 3000u);
}

// The size must follow the new file down, from 4096 to 100. Bytes beyond the first 100 are not
// checked, so callers must go by ImageSize().
void TestUpgradeImage::smallerFileReplacesSize() {
    UpgradeImage image;
    QCOMPARE(image.LoadUpgradeImage(Write(QStringLiteral("big.bin"), Pattern(4096, 1))),
             LoadResult::Loaded);
    const QByteArray small = Pattern(100, 9);
    const QString smallPath = Write(QStringLiteral("small.bin"), small);
    QCOMPARE(image.LoadUpgradeImage(smallPath), LoadResult::Loaded);
    QCOMPARE(image.ImageSize(), 100u);
    QCOMPARE(image.FileName(), smallPath);
    QCOMPARE(Held(image, 100), small);
}

// Rounds up, but only for a remainder: 0 stays 0K, 1 becomes 1K, 1024 is still 1K and 1025 becomes
// 2K. Adding one to the whole kilobytes would get 0 and 1024 wrong.
void TestUpgradeImage::kilobyteText_data() {
    QTest::addColumn<uint>("size");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0u << "0K";
    QTest::newRow("1") << 1u << "1K";
    QTest::newRow("1024") << 1024u << "1K";
    QTest::newRow("1025") << 1025u << "2K";
    QTest::newRow("capacity") << 1024000u << "1000K";
}

void TestUpgradeImage::kilobyteText() {
    QFETCH(uint, size);
    QFETCH(QString, text);
    QCOMPARE(SizeInKilobytesText(size), text);
}

// No widgets are created here, so a QCoreApplication is enough and the tests run without a
// display.
QTEST_GUILESS_MAIN(TestUpgradeImage)
#include "tst_upgrade_image.moc"
