// The IPv4 field: typing, the dot and backspace moves between parts, values out of range, and
// reading empty parts as 0.

#include "gui_test_support.h"

#include "ui/ipv4_field.h"

#include <QLineEdit>

class TestIpv4Field : public QObject {
    Q_OBJECT

private slots:
    void typing_data();
    void typing();
    void backspaceCrossesIntoThePreviousPart();
    void setAddressShowsEveryPart_data();
    void setAddressShowsEveryPart();
    void isOneTabStop();
};

void TestIpv4Field::typing_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<quint32>("address");
    QTest::addColumn<QString>("text");
    QTest::newRow("dotted") << "192.168.1.10" << 0xC0A8010Au << "192.168.1.10";
    QTest::newRow("three_digits_move_on") << "1921681" << 0xC0A80100u << "192.168.1.";
    QTest::newRow("partly_filled") << "10.2" << 0x0A020000u << "10.2..";
    QTest::newRow("empty") << "" << 0u << "...";
    QTest::newRow("above_255_refused") << "256.1.1.1" << 0x19010101u << "25.1.1.1";
    QTest::newRow("leading_zero_dropped") << "010.0.0.1" << 0x0A000001u << "10.0.0.1";
    QTest::newRow("letters_refused") << "1a.b2.3.4" << 0x01020304u << "1.2.3.4";
    QTest::newRow("dot_on_empty_part_stays") << ".7" << 0x07000000u << "7...";
    QTest::newRow("zeros") << "0.0.0.0" << 0u << "0.0.0.0";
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
    QTRY_VERIFY(QApplication::focusWidget() && field.isAncestorOf(QApplication::focusWidget()));
    for (const QChar c : keys)
        QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
    QCOMPARE(field.text(), text);
    QCOMPARE(field.address(), address);
}

void TestIpv4Field::backspaceCrossesIntoThePreviousPart()
{
    Ipv4Field field;
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    field.setFocus();
    for (const char c : {'1', '2', '.', '3'})
        QTest::keyClick(QApplication::focusWidget(), c);
    QCOMPARE(field.address(), 0x0C030000u);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace); // "3" goes
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace); // into the first part, "2" goes
    QCOMPARE(field.text(), QStringLiteral("1..."));
    QCOMPARE(field.address(), 0x01000000u);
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
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTRY_VERIFY(after->hasFocus());
}

KESTREL_GUI_TEST_MAIN(TestIpv4Field)
#include "tst_ipv4field.moc"
