// The parameter panel: defaults, limits, fixed control positions from the full width up, the
// wrapped layout below it, the device count and its white background.

#include "gui_test_support.h"

#include "platform/settings.h"
#include "ui/ipv4_field.h"
#include "ui/param_set_wnd.h"

#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSettings>

using namespace kestrel;

// The panel is tested on its own, without a view or devices. Named fields are found by object
// name, while the captions have none and are found by their text or their place. The layout tests
// cover two ranges: from 965 pixels up every control keeps a fixed position, and below that the
// fields wrap and heightForWidth() tells the height needed. One test stores a setting and removes
// it again, since the defaults test relies on nothing being stored.
class TestParamSetWnd : public QObject {
    Q_OBJECT

private slots:
    void defaults();
    void passwordComesFromTheSettings();
    void credentialsAreLimitedTo30Characters_data();
    void credentialsAreLimitedTo30Characters();
    void controlsSitAtFixedPositions_data();
    void controlsSitAtFixedPositions();
    void labelsSitAtFixedPositions_data();
    void labelsSitAtFixedPositions();
    void narrowPanelWrapsWithNothingCut_data();
    void narrowPanelWrapsWithNothingCut();
    void deviceCount_data();
    void deviceCount();
    void backgroundIsWhite();
};

void TestParamSetWnd::defaults()
{
    CParamSetWnd panel;
    QCOMPARE(panel.userName(), QStringLiteral("admin"));
    QCOMPARE(panel.password(), QStringLiteral("135790"));
    auto *password = panel.findChild<QLineEdit *>(QStringLiteral("passwordEdit"));
    QVERIFY(password);
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    // The echo mode is only a setting; this shows that the displayed text really differs from the
    // stored one.
    QVERIFY(password->displayText() != password->text());
    QCOMPARE(panel.subnetMask(), 0xFFFFFF00u);
    QCOMPARE(panel.findChild<Ipv4Field *>(QStringLiteral("subnetMask"))->text(), QStringLiteral("255.255.255.0"));
    // Empty address fields read as 0.0.0.0.
    QCOMPARE(panel.configIp(), 0u);
    QCOMPARE(panel.gateway(), 0u);
    // The value 0 does not tell an empty field from a zero address, so the field is asked
    // directly.
    QVERIFY(panel.findChild<Ipv4Field *>(QStringLiteral("configIp"))->isBlank());
    QCOMPARE(panel.findChild<QLabel *>(QStringLiteral("deviceCount"))->text(), QStringLiteral("设备数量:0"));
}

void TestParamSetWnd::passwordComesFromTheSettings()
{
    // Set up before the value is stored, so the key is removed even when a failed comparison
    // returns early. A leftover value would change the default password of later panels.
    const auto restore = qScopeGuard([] {
        QSettings(Settings::organisation(), Settings::application()).remove(Settings::keyName(SettingKey::DefaultPassword));
    });
    // Stored before the panel is built, so it is enough for the panel to read the setting once in
    // its constructor.
    Settings::setValue(SettingKey::DefaultPassword, QStringLiteral("kestrel-42"));
    CParamSetWnd panel;
    QCOMPARE(panel.password(), QStringLiteral("kestrel-42"));
}

void TestParamSetWnd::credentialsAreLimitedTo30Characters_data()
{
    QTest::addColumn<QString>("field");
    QTest::newRow("user") << "userEdit";
    QTest::newRow("password") << "passwordEdit";
}

void TestParamSetWnd::credentialsAreLimitedTo30Characters()
{
    QFETCH(QString, field);
    CParamSetWnd panel;
    panel.show();
    auto *edit = panel.findChild<QLineEdit *>(field);
    QVERIFY(edit);
    // The default text would otherwise take up part of the 30 characters.
    edit->clear();
    // Types 26 letters, 10 digits and 4 capitals, 40 in all. The first 30 stay, which are the
    // letters and 0 to 3; the rest is dropped at the end and does not push out earlier text.
    QTest::keyClicks(edit, QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCD"));
    QCOMPARE(edit->text(), QStringLiteral("abcdefghijklmnopqrstuvwxyz0123"));
}

void TestParamSetWnd::controlsSitAtFixedPositions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("user") << "userEdit" << QRect(70, 12, 80, 20);
    QTest::newRow("password") << "passwordEdit" << QRect(210, 12, 80, 20);
    QTest::newRow("config_ip") << "configIp" << QRect(375, 12, 140, 20);
    QTest::newRow("subnet_mask") << "subnetMask" << QRect(600, 12, 140, 20);
    // The rightmost field ends at 825 + 140 = 965, which is the smallest width at which everything
    // fits in fixed positions.
    QTest::newRow("gateway") << "gateway" << QRect(825, 12, 140, 20);
    QTest::newRow("device_count") << "deviceCount" << QRect(700, 44, 80, 20);
}

void TestParamSetWnd::controlsSitAtFixedPositions()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    CParamSetWnd panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto *control = panel.findChild<QWidget *>(name);
    QVERIFY(control);
    // The exact full width, a much wider panel and a taller one. Extra room stays empty: nothing
    // is stretched, centred or moved down.
    for (const QSize size : {QSize(965, 80), QSize(2000, 80), QSize(1200, 200)}) {
        panel.resize(size);
        QTRY_COMPARE(panel.size(), size);
        QCOMPARE(control->geometry(), geometry);
    }
}

void TestParamSetWnd::labelsSitAtFixedPositions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("rightAligned");
    // Captions start 3 pixels below the top of their fields and end 5 pixels before them: 25 + 40
    // = 65, and the user field starts at 70.
    QTest::newRow("user") << "用户名" << QRect(25, 15, 40, 20) << false;
    QTest::newRow("password") << "密码" << QRect(175, 15, 30, 20) << false;
    QTest::newRow("config_ip") << "配置IP" << QRect(315, 15, 55, 20) << true;
    QTest::newRow("subnet_mask") << "子网掩码" << QRect(540, 15, 55, 20) << true;
    QTest::newRow("gateway") << "网关" << QRect(765, 15, 55, 20) << true;
}

void TestParamSetWnd::labelsSitAtFixedPositions()
{
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    QFETCH(bool, rightAligned);
    CParamSetWnd panel;
    panel.resize(1000, 80);
    QLabel *found = nullptr;
    // The captions have no object name, so the text is the only handle; changing a caption means
    // changing the table too.
    for (QLabel *label : panel.findChildren<QLabel *>())
        if (label->text() == text)
            found = label;
    QVERIFY2(found, qPrintable(text));
    QCOMPARE(found->geometry(), geometry);
    // Both flags are checked, so a caption with neither of them set fails instead of passing as
    // left-aligned.
    QCOMPARE(bool(found->alignment() & Qt::AlignRight), rightAligned);
    QCOMPARE(bool(found->alignment() & Qt::AlignLeft), !rightAligned);
}

void TestParamSetWnd::narrowPanelWrapsWithNothingCut_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height"); // heightForWidth: 80, or 32 more per further line
    QTest::newRow("full") << 965 << 80;
    // One pixel below the full width the fields already wrap, yet the height stays 80, because the
    // fixed layout also has a second line for the device count.
    QTest::newRow("two_lines") << 964 << 80;
    QTest::newRow("700") << 700 << 80;
    QTest::newRow("500") << 500 << 112;
    // The tallest case: 80 + 4 x 32 = 208.
    QTest::newRow("minimum") << int(CParamSetWnd::kMinimumWidth) << 208;
}

void TestParamSetWnd::narrowPanelWrapsWithNothingCut()
{
    QFETCH(int, width);
    QFETCH(int, height);
    CParamSetWnd panel;
    // Qt layouts ask for heightForWidth() only when this is true; otherwise the wrapped lines
    // would get no extra height.
    QVERIFY(panel.hasHeightForWidth());
    QCOMPARE(panel.heightForWidth(width), height);
    // The panel gets exactly the height it asked for, so a control that needs more sticks out and
    // fails below.
    panel.resize(width, height);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QTRY_COMPARE(panel.size(), QSize(width, height));
    const QList<QWidget *> controls = panel.findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    // Five captions, five fields and the device count. Widgets nested inside a field are not
    // counted. A new control changes this number.
    QCOMPARE(controls.size(), 11);
    // Each control is compared with all others. Rectangles that merely touch do not intersect, so
    // controls may stand edge to edge.
    for (QWidget *control : controls) {
        // Whole inside the panel, and on no other control.
        QVERIFY2(panel.rect().contains(control->geometry()), qPrintable(control->objectName()));
        for (QWidget *other : controls)
            QVERIFY2(other == control || !other->geometry().intersects(control->geometry()),
                     qPrintable(control->objectName() + QLatin1Char('/') + other->objectName()));
    }
    // Each label stays on the line of its field, just before it.
    for (const char *name : {"userEdit", "passwordEdit", "configIp", "subnetMask", "gateway"}) {
        QWidget *field = panel.findChild<QWidget *>(QLatin1String(name));
        QVERIFY(field);
        QWidget *label = nullptr;
        // A caption is a label without a name, which leaves out the device count. It must be
        // within 3 pixels of the field's top and end at most 10 before it. QRect::right() is x +
        // width - 1, so at full width the user caption ends at 64, and the gap to the field at 70
        // is 6.
        for (QWidget *control : controls)
            if (qobject_cast<QLabel *>(control) && control->objectName().isEmpty()
                && qAbs(control->y() - field->y()) <= 3 && control->geometry().right() < field->x()
                && field->x() - control->geometry().right() <= 10)
                label = control;
        QVERIFY2(label, name);
    }
}

void TestParamSetWnd::deviceCount_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("text");
    QTest::newRow("after_refresh") << 12 << "设备数量:12";
    QTest::newRow("after_delete") << 10 << "设备数量:10";
    // The number appears without a thousands separator.
    QTest::newRow("large") << 10000 << "设备数量:10000";
}

void TestParamSetWnd::deviceCount()
{
    QFETCH(int, count);
    QFETCH(QString, text);
    CParamSetWnd panel;
    panel.setDeviceCount(count);
    QCOMPARE(panel.findChild<QLabel *>(QStringLiteral("deviceCount"))->text(), text);
}

void TestParamSetWnd::backgroundIsWhite()
{
    CParamSetWnd panel;
    panel.resize(1000, 80);
    // grab() renders the panel into a pixmap without a window on screen.
    const QImage image = panel.grab().toImage();
    // Corners, the gap between the fields, and the count label's cell beyond its text.
    for (const QPoint at : {QPoint(2, 2), QPoint(990, 70), QPoint(160, 40), QPoint(778, 62)})
        QCOMPARE(QColor(image.pixel(at)), QColor(Qt::white));
}

KESTREL_GUI_TEST_MAIN(TestParamSetWnd)
#include "tst_cparamsetwnd.moc"
