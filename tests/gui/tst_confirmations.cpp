// Questions before destructive commands in the window: factory restore and SD card format ask
// first, with Cancel as the default button, so that Enter alone changes nothing.

#include "gui_test_support.h"

#include "sdk/qz_device_data.h"
#include "ui/ipv4_field.h"
#include "ui/param_set_wnd.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

using namespace kestrel;

namespace {

// These tests answer modal questions from a timer. A test arms the watcher with a SeenBox, then
// makes the call that opens the box and blocks. The timer fires in the box's event loop, copies
// the texts into the SeenBox and presses a key, which closes the box and lets the call return. The
// watcher must be armed before the call, and the SeenBox must stay alive until the box has been
// handled. Afterwards the test compares the noted texts and checks that the refused command left
// the rows alone.
struct SeenBox {
    QString text;
    // The smaller text below the question; the last test expects the device count there.
    QString informative;
    QString defaultButton; ///< text of the default button
    // Stays false if the call returned without a box, which would otherwise look like a box with
    // empty texts.
    bool seen = false;
};

/// Watches for the next message box, notes it and presses `key` in it (Enter by default).
void pressEnterInNextBox(SeenBox &seen, Qt::Key key = Qt::Key_Return)
{
    // Created on the heap because it must go on ticking after this function has returned.
    auto *poll = new QTimer(qApp);
    poll->setInterval(10);
    // The key is captured by value since the parameter is gone when the timer fires; seen refers
    // to the caller's object. The timer is also the context object, so the connection ends with
    // it.
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &seen, key] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Stopped before the key is sent, so that no further tick can act on a second box.
        // deleteLater() is needed because this code runs inside the timer's own signal.
        poll->stop();
        poll->deleteLater();
        seen.seen = true;
        seen.text = box->text();
        seen.informative = box->informativeText();
        // defaultButton() is null for a box without a default, which is noted as an empty string.
        seen.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        // Comes last, since the box may be closed once the key is handled. QMessageBox gives Enter
        // to its default button and Escape to its escape button.
        QTest::keyClick(box, key);
    });
    poll->start();
}

} // namespace

class TestConfirmations : public QObject {
    Q_OBJECT

private slots:
    void negativeDefaultMakesEnterCancel_data();
    void negativeDefaultMakesEnterCancel();
    void destructiveCommandsAskWithCancelAsDefault_data();
    void destructiveCommandsAskWithCancelAsDefault();
    void destructiveQuestionsNameTheCount_data();
    void destructiveQuestionsNameTheCount();
};

// The enums travel through the table as int and are cast back for the call. For each button pair
// only the default changes, so a different answer can come from nothing else.
void TestConfirmations::negativeDefaultMakesEnterCancel_data()
{
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("defaultButton");
    QTest::addColumn<int>("answer"); // what Enter gives
    QTest::newRow("ok_cancel_affirmative") << int(Buttons::OkCancel) << int(DefaultButton::Affirmative) << int(Answer::Ok);
    QTest::newRow("ok_cancel_negative") << int(Buttons::OkCancel) << int(DefaultButton::Negative) << int(Answer::Cancel);
    QTest::newRow("yes_no_affirmative") << int(Buttons::YesNo) << int(DefaultButton::Affirmative) << int(Answer::Yes);
    QTest::newRow("yes_no_negative") << int(Buttons::YesNo) << int(DefaultButton::Negative) << int(Answer::No);
}

void TestConfirmations::negativeDefaultMakesEnterCancel()
{
    QFETCH(int, buttons);
    QFETCH(int, defaultButton);
    QFETCH(int, answer);
    CKestrelView view;
    view.show();
    SeenBox seen;
    pressEnterInNextBox(seen);
    // Blocks until the watcher has pressed Enter; the return value is what the default button
    // stands for.
    const Answer result = view.screen().question(QStringLiteral("?"), QString(), Buttons(buttons), MessageIcon::Question,
                                        DefaultButton(defaultButton));
    QVERIFY(seen.seen);
    QCOMPARE(int(result), answer);
}

void TestConfirmations::destructiveCommandsAskWithCancelAsDefault_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("question");
    QTest::newRow("restore") << int(ID_RESTORE_FACTORY) << QStringLiteral("是否恢复默认出厂设置?");
    // The question says 2 although three rows are selected, because only the connected ones are
    // counted.
    QTest::newRow("format") << int(ID_FORMAT_DISK)
                            << QStringLiteral("格式化将清除2台设备SD卡上的全部数据，且无法恢复。是否继续？");
}

void TestConfirmations::destructiveCommandsAskWithCancelAsDefault()
{
    QFETCH(int, command);
    QFETCH(QString, question);
    CKestrelView view;
    guitest::insertColumns(view);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Three devices; rows 0 and 2 show connected, rows 0, 1 and 2 are selected: the format
    // question names the two connected ones.
    for (int i = 0; i < 3; ++i) {
        view.core().table().Append(SdkDevicePtr(new CQZDeviceData));
        view.core().table().at(std::size_t(i))->texts[ColIp] = QStringLiteral("198.18.1.%1").arg(i + 1);
    }
    // The rows must be filled before the connection marks and the selection, since both address
    // rows of the list.
    view.core().rows().FillRows();
    view.core().rows().setConnected(0, true);
    view.core().rows().setConnected(1, false);
    view.core().rows().setConnected(2, true);
    view.listSelectAll();

    SeenBox seen;
    pressEnterInNextBox(seen);
    // Calls the command directly and not through its action, so the enable rules play no part
    // here. It returns only after the box is closed.
    view.core().onCommand(command);
    QVERIFY(seen.seen);
    QCOMPARE(seen.text, question);
    // The expected text is taken from a scratch box with a standard Cancel button, so the
    // comparison follows Qt's own wording and translation instead of a fixed word.
    QCOMPARE(seen.defaultButton, QMessageBox(QMessageBox::NoIcon, {}, {}, QMessageBox::Cancel).button(QMessageBox::Cancel)->text());
    // Enter took the default: nothing ran.
    for (int row = 0; row < 3; ++row)
        QCOMPARE(view.listText(row, ColStatus), QString());
    // The status column alone might stay empty while a format is under way, so the busy state is
    // checked too.
    QVERIFY(!view.core().format().busy());
}

void TestConfirmations::destructiveQuestionsNameTheCount_data()
{
    // Three devices, all selected, rows 0 and 2 connected: a batch command reaches the two
    // connected ones, an address change or a delete all three.
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("question");
    QTest::addColumn<int>("count");
    QTest::newRow("restore") << int(ID_RESTORE_FACTORY) << QStringLiteral("是否恢复默认出厂设置?") << 2;
    QTest::newRow("format") << int(ID_FORMAT_DISK)
                            << QStringLiteral("格式化将清除2台设备SD卡上的全部数据，且无法恢复。是否继续？") << 2;
    // The expected texts come from the string table, so rewording a string there needs no change
    // here. The count is 3 because an unconnected device is included as well.
    QTest::newRow("modify_ip_mask") << int(ID_MODIFY_IP) << loadString(str::MaskQuestion) << 3;
    QTest::newRow("delete") << int(ID_DELETE_DEVICE) << formatString(str::DeleteMany, {QStringLiteral("3")}) << 3;
}

void TestConfirmations::destructiveQuestionsNameTheCount()
{
    QFETCH(int, command);
    QFETCH(QString, question);
    QFETCH(int, count);
    CKestrelView view;
    guitest::insertColumns(view);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int i = 0; i < 3; ++i) {
        view.core().table().Append(SdkDevicePtr(new CQZDeviceData));
        view.core().table().at(std::size_t(i))->texts[ColIp] = QStringLiteral("198.18.1.%1").arg(i + 1);
    }
    view.core().rows().FillRows();
    view.core().rows().setConnected(0, true);
    view.core().rows().setConnected(1, false);
    view.core().rows().setConnected(2, true);
    view.listSelectAll();
    // An address plan whose mask is not 255.255.255.0: the address change asks about it.
    auto *start = view.paramPanel()->findChild<Ipv4Field *>(QStringLiteral("configIp"));
    auto *mask = view.paramPanel()->findChild<Ipv4Field *>(QStringLiteral("subnetMask"));
    QVERIFY(start && mask);
    start->setAddress(0xC6120032u); // 198.18.0.50
    // This is 255.255.0.0. The plan is set for every row of the table, but only the address change
    // asks about the mask.
    mask->setAddress(0xFFFF0000u);

    // Escape answers no: nothing runs, nothing is sent.
    SeenBox seen;
    // Escape refuses through the box's escape button and so does not depend on which button is the
    // default, unlike the Enter tests above.
    pressEnterInNextBox(seen, Qt::Key_Escape);
    QAction *action = view.commandAction(command);
    // trigger() does nothing on a disabled action, so without this check a disabled command would
    // show up only as a missing box.
    QVERIFY(action && action->isEnabled());
    action->trigger();
    QVERIFY(seen.seen);
    QCOMPARE(seen.text, question);
    // The count appears here even when the question itself has no number, as with factory restore.
    QCOMPARE(seen.informative, formatString(str::QuestionDeviceCount, {QString::number(count)}));
    // Three rows left means that the refused delete removed nothing.
    QCOMPARE(view.listRowCount(), 3);
    for (int row = 0; row < 3; ++row)
        QCOMPARE(view.listText(row, ColStatus), QString());
}

KESTREL_GUI_TEST_MAIN(TestConfirmations)
#include "tst_confirmations.moc"
