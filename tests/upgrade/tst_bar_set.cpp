// The progress window: its layout, what ShowProgress puts in it, the clamped bar and the
// close handler that frees it.

#include "upgrade/ui/bar_set.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QtTest>

using namespace kestrane;

namespace {

// Delivers the pending deferred deletes of all objects at once. A test function does not go back
// to the event loop on its own, so without this call a closed window would still exist when its
// QPointer is checked.
void DeleteClosedWindows() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// Each test builds its own BarSetView, so no window or bar position carries over from one test, or
// one data row, to the next.
class TestBarSet : public QObject {
    Q_OBJECT

private slots:
    void layout_data();
    void layout();
    void window();
    void showProgressFillsTheFields_data();
    void showProgressFillsTheFields();
    void showingWindowIsLeftAlone();
    void barIsClamped_data();
    void barIsClamped();
    void closeResetsAndFrees_data();
    void closeResetsAndFrees();
    void centredOnMainWindow();
    void viewGoneWithWindowUp();
};

// The names are the object names that layout() searches for, so renaming a control breaks its row.
// The caption is compared for labels only; the other rows leave it empty.
void TestBarSet::layout_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("caption");
    QTest::newRow("Label1") << "Label1" << QRect(16, 16, 65, 17) << "文件名：";
    QTest::newRow("Name_Edit") << "Name_Edit" << QRect(72, 16, 137, 21) << "";
    QTest::newRow("Label2") << "Label2" << QRect(224, 16, 81, 17) << "文件大小：";
    QTest::newRow("Size_Edit") << "Size_Edit" << QRect(296, 16, 65, 21) << "";
    QTest::newRow("AdvProgressBar") << "AdvProgressBar" << QRect(16, 56, 345, 25) << "";
}

void TestBarSet::layout() {
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QString, caption);
    BarSetView view;
    view.ShowProgress("/tmp/fw.bin", 10);
    // The window exists only once ShowProgress has run, hence the call before this search.
    auto *control = view.BarSet->findChild<QWidget *>(name);
    QVERIFY(control);
    QCOMPARE(control->geometry(), place);
    // The casts choose the checks by type: a null result skips the block, so the progress bar,
    // which is neither label nor edit field, is checked for its geometry alone.
    if (auto *label = qobject_cast<QLabel *>(control)) {
        QCOMPARE(label->text(), caption);
        QCOMPARE(label->alignment(), Qt::AlignCenter);
    }
    if (auto *field = qobject_cast<QLineEdit *>(control)) {
        QVERIFY(field->isReadOnly());
        QCOMPARE(field->focusPolicy(), Qt::NoFocus);
    }
}

void TestBarSet::window() {
    BarSetView view;
    view.ShowProgress("/tmp/fw.bin", 10);
    TBarSet *form = view.BarSet;
    QCOMPARE(form->objectName(), QString("BarSet"));
    QCOMPARE(form->windowTitle(), QString("请先确保机器已进入IAP模式!"));
    QCOMPARE(form->size(), QSize(374, 101));
    // Equal minimum and maximum sizes are what keep the operator from resizing the window.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(form->windowFlags().testFlag(Qt::Tool));
    QVERIFY(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(form->isVisible());
    QVERIFY(!form->isModal());
    QCOMPARE(form->AdvProgressBar->minimum(), 0);
    QCOMPARE(form->AdvProgressBar->maximum(), 100);
    QCOMPARE(form->AdvProgressBar->value(), 0);
}

// Sizes round up to whole kilobytes: 1024 gives 1K, one byte more gives 2K, and 1024000 is exactly
// 1000 times 1024.
void TestBarSet::showProgressFillsTheFields_data() {
    QTest::addColumn<uint>("size");
    QTest::addColumn<QString>("sizeText");
    QTest::newRow("1024 bytes") << 1024u << "1K";
    QTest::newRow("1025 bytes") << 1025u << "2K";
    QTest::newRow("the largest image") << 1024000u << "1000K";
}

void TestBarSet::showProgressFillsTheFields() {
    QFETCH(uint, size);
    QFETCH(QString, sizeText);
    // The field must show the whole path as given, with its folders and its non-ASCII name, not
    // just the last part.
    const QString path = "/srv/release/v2.1/固件.bin";
    BarSetView view;
    QVERIFY(!view.BarSetShowing());
    view.ShowProgress(path, size);
    QVERIFY(view.BarSetShowing());
    QCOMPARE(view.BarSet->Name_Edit->text(), path);
    QCOMPARE(view.BarSet->Size_Edit->text(), sizeText);
}

void TestBarSet::showingWindowIsLeftAlone() {
    BarSetView view;
    view.ShowProgress("/a/first.bin", 1024);
    TBarSet *first = view.BarSet;
    view.SetBarPosition(40);
    // 5000 bytes would read 5K, so a second call that refilled the fields would show in the size
    // as well as in the name and the bar.
    view.ShowProgress("/a/second.bin", 5000);
    QCOMPARE(view.BarSet.data(), first);
    QCOMPARE(first->Name_Edit->text(), QString("/a/first.bin"));
    QCOMPARE(first->Size_Edit->text(), QString("1K"));
    QCOMPARE(first->AdvProgressBar->value(), 40);
}

void TestBarSet::barIsClamped_data() {
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("shown");
    QTest::newRow("inside") << 37 << 37;
    QTest::newRow("full") << 100 << 100;
    QTest::newRow("past the end") << 204 << 100;
    QTest::newRow("below the start") << -3 << 0;
}

void TestBarSet::barIsClamped() {
    QFETCH(int, position);
    QFETCH(int, shown);
    BarSetView view;
    view.ShowProgress("/a/fw.bin", 500);
    // QProgressBar ignores a value outside its range. Starting from 50 exposes a missing clamp:
    // 204 passed straight on would leave the bar at 50 instead of 100.
    view.SetBarPosition(50);
    view.SetBarPosition(position);
    QCOMPARE(view.BarSet->AdvProgressBar->value(), shown);
}

void TestBarSet::closeResetsAndFrees_data() {
    QTest::addColumn<bool>("byOperator");
    QTest::newRow("closed by the engine") << false;
    QTest::newRow("closed by the operator") << true;
}

// Both ways of closing must end in the same state, so the checks are shared and only the trigger
// differs.
void TestBarSet::closeResetsAndFrees() {
    QFETCH(bool, byOperator);
    BarSetView view;
    view.ShowProgress("/a/old.bin", 2048);
    view.SetBarPosition(60);
    // A pointer of the test's own follows the old window after the view has let go of it, and
    // turns null when the window is destroyed.
    QPointer<TBarSet> closed = view.BarSet;
    if (byOperator)
        closed->close();
    else
        view.CloseProgress();
    QVERIFY(!view.BarSetShowing());
    // The window is hidden but not yet deleted here, so its bar can still be read. These checks
    // must stay ahead of DeleteClosedWindows().
    QCOMPARE(closed->AdvProgressBar->value(), 0);
    QVERIFY(!closed->isVisible());
    DeleteClosedWindows();
    QVERIFY(closed.isNull());

    view.SetBarPosition(70); // nothing to move: no window is up
    view.ShowProgress("/a/new.bin", 3000);
    QVERIFY(view.BarSetShowing());
    QCOMPARE(view.BarSet->AdvProgressBar->value(), 0);
    QCOMPARE(view.BarSet->Name_Edit->text(), QString("/a/new.bin"));
    QCOMPARE(view.BarSet->Size_Edit->text(), QString("3K"));
}

void TestBarSet::centredOnMainWindow() {
    QWidget main;
    main.setGeometry(100, 120, 599, 364);
    main.show();
    // The main window is placed and shown first, since the progress window takes its position from
    // it. Being declared first, it also outlives the view.
    BarSetView view(&main);
    view.ShowProgress("/a/fw.bin", 10);
    const QPoint offset = view.BarSet->geometry().center() - main.geometry().center();
    // A few pixels either way: the platform's frame margins and odd sizes.
    QVERIFY(std::abs(offset.x()) <= 3 && std::abs(offset.y()) <= 3);
    QCOMPARE(view.BarSet->parentWidget(), &main);
}

void TestBarSet::viewGoneWithWindowUp() {
    QPointer<TBarSet> window;
    {
        // The inner block ends the view's life while its window is still up. The QPointer outside
        // the block then tells whether the window went too, be it at once or by a deferred delete.
        BarSetView view;
        view.ShowProgress("/a/fw.bin", 10);
        window = view.BarSet;
    }
    DeleteClosedWindows();
    QVERIFY(window.isNull());
}

// Widgets need a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(TestBarSet)
#include "tst_bar_set.moc"
