// Qt's own dialogs speak the interface language once start-up has loaded Qt's translations.

#include "gui_test_support.h"

#include "ui/kestrel_app.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

// Compares the labels of Qt's own widgets before and after CKestrelApp::loadQtTranslations() runs.
// One slot holds both halves because the first needs a process in which the load has not happened
// yet, and the second builds fresh widgets so that their labels are looked up after it.
class TestQtTranslations : public QObject {
    Q_OBJECT

private slots:
    void standardButtonsAndFileDialogAreChinese();
};

void TestQtTranslations::standardButtonsAndFileDialogAreChinese()
{
    // Before: Qt's English texts.
    {
        // The English text seen here shows that the Chinese below comes from the load and not from
        // the environment.
        QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        QString cancel = buttons.button(QDialogButtonBox::Cancel)->text();
        // Drops the mnemonic marker, so "&Cancel" and "Cancel" both pass.
        QCOMPARE(cancel.remove(QLatin1Char('&')), QStringLiteral("Cancel"));
    }
    QVERIFY(CKestrelApp::loadQtTranslations());
    // A default-constructed QLocale copies the application's default locale, so the load must have
    // set that too.
    QCOMPARE(QLocale().language(), QLocale::Chinese);

    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes
                             | QDialogButtonBox::No);
    QCOMPARE(buttons.button(QDialogButtonBox::Ok)->text(), QStringLiteral("确定"));
    QVERIFY(buttons.button(QDialogButtonBox::Cancel)->text().startsWith(QStringLiteral("取消")));
    QVERIFY(buttons.button(QDialogButtonBox::Yes)->text().startsWith(QStringLiteral("是")));
    QVERIFY(buttons.button(QDialogButtonBox::No)->text().startsWith(QStringLiteral("否")));

    QMessageBox box(QMessageBox::Question, QStringLiteral("?"), QStringLiteral("?"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    QVERIFY(box.button(QMessageBox::Cancel)->text().startsWith(QStringLiteral("取消")));

    // Qt's own file dialog: its labels come from the same catalogue.
    QFileDialog dialog;
    // A native dialog would bring the platform's own labels instead of Qt's.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QCOMPARE(dialog.labelText(QFileDialog::Reject), QStringLiteral("取消"));
    QVERIFY2(dialog.labelText(QFileDialog::FileName).contains(QStringLiteral("文件名")),
             qPrintable(dialog.labelText(QFileDialog::FileName)));
}

KESTREL_GUI_TEST_MAIN(TestQtTranslations)
#include "tst_qttranslations.moc"
