// The IPv4 field: typing, the dot and backspace moves between parts, values out of range, and
// reading empty parts as 0.

#include "gui_test_support.h"

#include "ui/ipv4_field.h"

#include <QClipboard>
#include <QLineEdit>

// Types, edits and pastes into an Ipv4Field through simulated keys, then reads back its text, its
// 32-bit address and its valid and blank states. The table functions ending in _data feed their
// rows to the test of the same name. Keys go to the widget that holds the focus, which lies inside
// the field, so the window has to be exposed and focused before the first key. Text and address
// are compared separately because an empty part and a typed 0 give the same address but read
// differently.
class TestIpv4Field : public QObject {
    Q_OBJECT

private slots:
    void typing_data();
    void typing();
    void backspaceDeletesTheCharacterBeforeTheCursor();
    void editingAnExistingAddress_data();
    void editingAnExistingAddress();
    void partAbove255IsKeptAndMarkedInvalid();
    void setAddressShowsEveryPart_data();
    void setAddressShowsEveryPart();
    void isOneTabStop();
};

void TestIpv4Field::typing_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<quint32>("address");
    QTest::addColumn<QString>("text");
    // The first part is the most significant byte: 192, 168, 1, 10 are C0, A8, 01, 0A.
    QTest::newRow("dotted") << "192.168.1.10" << 0xC0A8010Au << "192.168.1.10";
    // The third digit completes a part, so 192 and 168 need no dot; the last 1 lands in the third
    // part and the fourth stays empty.
    QTest::newRow("three_digits_move_on") << "1921681" << 0xC0A80100u << "192.168.1.";
    QTest::newRow("partly_filled") << "10.2" << 0x0A020000u << "10.2..";
    QTest::newRow("empty") << "" << 0u << "...";
    QTest::newRow("space_moves_on") << "10 1 2 3" << 0x0A010203u << "10.1.2.3";
    // Three keys are typed but the part reads 10, and the dot after it still moves on by exactly
    // one part.
    QTest::newRow("leading_zero_dropped") << "010.0.0.1" << 0x0A000001u << "10.0.0.1";
    QTest::newRow("letters_refused") << "1a.b2.3.4" << 0x01020304u << "1.2.3.4";
    // The dot does not skip the empty first part, so 7 becomes the top byte, 0x07000000.
    QTest::newRow("dot_on_empty_part_stays") << ".7" << 0x07000000u << "7...";
    // Same address as the empty row; only the text tells typed zeros from empty parts.
    QTest::newRow("zeros") << "0.0.0.0" << 0u << "0.0.0.0";
    // The third 5 has already moved on when the dot arrives, so the dot meets an empty part and
    // must not skip it.
    QTest::newRow("broadcast") << "255.255.255.255" << 0xFFFFFFFFu << "255.255.255.255";
}

void TestIpv4Field::typing()
{
    QFETCH(QString, keys);
    QFETCH(quint32, address);
    QFETCH(QString, text);
    Ipv4Field field;
    field.resize(140, 20);
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    field.setFocus();
    // Focus arrives through the event loop, hence the retry; it goes to a widget inside the field,
    // not to the field itself.
    QTRY_VERIFY(QApplication::focusWidget() && field.isAncestorOf(QApplication::focusWidget()));
    // The focus widget is looked up again for each key, so a change of focus between keys is
    // followed.
    for (const QChar c : keys)
        QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
    QCOMPARE(field.text(), text);
    QCOMPARE(field.address(), address);
}

void TestIpv4Field::backspaceDeletesTheCharacterBeforeTheCursor()
{
    Ipv4Field field;
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    field.setFocus();
    for (const char c : {'1', '2', '.', '3'})
        QTest::keyClick(QApplication::focusWidget(), c);
    // Parts 12 and 3 are bytes 0C and 03; the two untouched parts count as 0.
    QCOMPARE(field.address(), 0x0C030000u);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace); // "3" goes
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace); // then the dot
    // The dots stay in the text, so it reads the same after the first backspace as after the
    // second. That the cursor crossed the dot shows only when the third one takes the 2.
    QCOMPARE(field.text(), QStringLiteral("12..."));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace); // then "2"
    QCOMPARE(field.text(), QStringLiteral("1..."));
    QCOMPARE(field.address(), 0x01000000u);
}

void TestIpv4Field::editingAnExistingAddress_data()
{
    // The field holds 224.0.0.5; the operator edits it as in any line edit.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("address");
    // An edit is a list of steps split at colons: a known word is an action, anything else is
    // typed. Here arriving by Tab must select the whole address, or the digits would be added to
    // the old one.
    QTest::newRow("tab_in_and_type_over") << "tab:198.18.0.5" << "198.18.0.5" << 0xC6120005u;
    QTest::newRow("select_all_and_type_over") << "ctrl+a:198.18.0.5" << "198.18.0.5" << 0xC6120005u;
    QTest::newRow("select_all_and_paste") << "ctrl+a:paste" << "198.18.0.9" << 0xC6120009u;
    // The pasted text has a leading space and a trailing newline, which must not reach the parts.
    QTest::newRow("paste_with_spaces") << "ctrl+a:paste_spaced" << "198.18.0.9" << 0xC6120009u;
    QTest::newRow("select_all_backspace") << "ctrl+a:backspace" << "..." << 0u;
    QTest::newRow("select_all_delete") << "ctrl+a:delete" << "..." << 0u;
    QTest::newRow("end_backspace_then_type") << "end:backspace:7" << "224.0.0.7" << 0xE0000007u;
    // Deleting twice from the front turns 224 into 4; the 1 typed before it gives 14, which is
    // 0x0E.
    QTest::newRow("home_delete_twice") << "home:delete:delete:1" << "14.0.0.5" << 0x0E000005u;
}

void TestIpv4Field::editingAnExistingAddress()
{
    QFETCH(QString, edit);
    QFETCH(QString, text);
    QFETCH(quint32, address);
    QWidget window;
    // The window owns both widgets and deletes them with itself. This line edit is where the focus
    // waits before the Tab step.
    auto *before = new QLineEdit(&window);
    auto *field = new Ipv4Field(&window);
    field->move(0, 30);
    field->resize(140, 20);
    QWidget::setTabOrder(before, field);
    field->setAddress(0xE0000005u); // 224.0.0.5
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    before->setFocus();
    QTRY_VERIFY(before->hasFocus());
    field->setFocus();
    QTRY_VERIFY(QApplication::focusWidget() && field->isAncestorOf(QApplication::focusWidget()));
    auto *line = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    QVERIFY(line);
    line->setCursorPosition(int(line->text().size()));
    for (const QString &step : edit.split(QLatin1Char(':'))) {
        QWidget *w = QApplication::focusWidget();
        if (step == QLatin1String("tab")) {
            // A real Tab key is needed: a line edit selects its text when focus comes by Tab,
            // while a plain setFocus() gives another focus reason.
            before->setFocus();
            QTRY_VERIFY(before->hasFocus());
            QTest::keyClick(before, Qt::Key_Tab);
            QTRY_VERIFY(field->isAncestorOf(QApplication::focusWidget()));
        } else if (step == QLatin1String("ctrl+a")) {
            QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
        } else if (step == QLatin1String("paste") || step == QLatin1String("paste_spaced")) {
            QApplication::clipboard()->setText(step == QLatin1String("paste") ? QStringLiteral("198.18.0.9")
                                                                              : QStringLiteral(" 198.18.0.9\n"));
            QTest::keyClick(w, Qt::Key_V, Qt::ControlModifier);
        } else if (step == QLatin1String("backspace")) {
            QTest::keyClick(w, Qt::Key_Backspace);
        } else if (step == QLatin1String("delete")) {
            QTest::keyClick(w, Qt::Key_Delete);
        } else if (step == QLatin1String("home")) {
            QTest::keyClick(w, Qt::Key_Home);
        } else if (step == QLatin1String("end")) {
            QTest::keyClick(w, Qt::Key_End);
        } else {
            // A new action needs its own branch above, otherwise its name is typed into the field.
            for (const QChar c : step)
                QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
        }
    }
    QCOMPARE(field->text(), text);
    QCOMPARE(field->address(), address);
    // Holds for the emptied rows too: a blank field is valid, with address 0.
    QVERIFY(field->isValid());
}

void TestIpv4Field::partAbove255IsKeptAndMarkedInvalid()
{
    // No key is dropped: 300 stays 300, and the field says it holds no address.
    Ipv4Field field;
    field.resize(140, 20);
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    field.setFocus();
    QTRY_VERIFY(QApplication::focusWidget() && field.isAncestorOf(QApplication::focusWidget()));
    for (const char c : {'3', '0', '0', '.', '1', '.', '1', '.', '1'})
        QTest::keyClick(QApplication::focusWidget(), c);
    QCOMPARE(field.text(), QStringLiteral("300.1.1.1"));
    QVERIFY(!field.isValid());
    field.setAddress(0x0A000001u);
    QVERIFY(field.isValid());
}

void TestIpv4Field::setAddressShowsEveryPart_data()
{
    QTest::addColumn<quint32>("address");
    QTest::addColumn<QString>("text");
    QTest::newRow("mask") << 0xFFFFFF00u << "255.255.255.0";
    QTest::newRow("first_octet_most_significant") << 0xC6120001u << "198.18.0.1";
    QTest::newRow("zero_is_shown") << 0u << "0.0.0.0";
}

void TestIpv4Field::setAddressShowsEveryPart()
{
    QFETCH(quint32, address);
    QFETCH(QString, text);
    Ipv4Field field;
    field.setAddress(address);
    QCOMPARE(field.text(), text);
    QCOMPARE(field.address(), address);
    // Address 0 set on purpose is not blank; after clear() the address is 0 again, so only
    // isBlank() separates the two.
    QVERIFY(!field.isBlank());
    field.clear();
    QVERIFY(field.isBlank());
    QCOMPARE(field.address(), 0u);
}

void TestIpv4Field::isOneTabStop()
{
    QWidget window;
    auto *before = new QLineEdit(&window);
    auto *field = new Ipv4Field(&window);
    auto *after = new QLineEdit(&window);
    QWidget::setTabOrder(before, field);
    QWidget::setTabOrder(field, after);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    before->setFocus();
    QTRY_VERIFY(before->hasFocus());
    QTest::keyClick(before, Qt::Key_Tab);
    QTRY_VERIFY(field->isAncestorOf(QApplication::focusWidget()));
    // A single Tab has to leave the field, whichever part the cursor is in; a stop at each part
    // would keep the focus inside.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTRY_VERIFY(after->hasFocus());
}

KESTREL_GUI_TEST_MAIN(TestIpv4Field)
#include "tst_ipv4field.moc"
