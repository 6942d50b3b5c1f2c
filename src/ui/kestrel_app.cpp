#include "ui/kestrel_app.h"

#include "platform/settings.h"
#include "ui/icons.h"
#include "ui/keychain_store.h"
#include "ui/kestrel_view.h"
#include "ui/main_frame.h"
#include "view/view_core.h"

#include <peltnetprotocol.h>
#include <vardasdk.h>

#include <QApplication>

#include <cstdio>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

using namespace kestrel;

CKestrelApp::CKestrelApp() = default;

CKestrelApp::~CKestrelApp() = default;

void CKestrelApp::setIdentity()
{
    QCoreApplication::setOrganizationName(Settings::organisation());
    QCoreApplication::setApplicationName(Settings::application());
}

bool CKestrelApp::loadQtTranslations()
{
    // The interface speaks Chinese; Qt's own dialogs (buttons, file and print dialogs) and
    // its dates and numbers follow it. Without the translations they stay in English.
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    QLocale::setDefault(chinese);
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(chinese, QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

bool CKestrelApp::initInstance()
{
    setIdentity();
    bool passwordLeftBehind = false;
    Settings::adoptEarlierSettings(&passwordLeftBehind);
    if (passwordLeftBehind)
        std::fputs("kestrel: the earlier settings held a password; it was not carried over (Kestrel keeps no "
                   "password in its settings file)\n",
                   stderr);
    loadQtTranslations();
    QGuiApplication::setDesktopFileName(QStringLiteral("org.kestrel.Kestrel"));
    QApplication::setFont(CMainFrame::interfaceFont());
    QApplication::setWindowIcon(ui::applicationIcon());

    if (QZ_SDVR_Init() == 0)
        return false;
    if (NetProtocolInit() != 0)
        return false;

    m_frame = std::make_unique<CMainFrame>();
    // Devices' own logins come from the desktop's keyring; the operator hears once if there
    // is none.
    m_keychain = std::make_unique<KeychainStore>();
    m_frame->view()->core().connections().setCredentialStore(m_keychain.get());
    QObject::connect(m_keychain.get(), &KeychainStore::keyringMissing, m_frame.get(), &CMainFrame::tellNoKeyring);
    m_frame->readSettings();
    openMainWindow(*m_frame);
    return true;
}

void CKestrelApp::openMainWindow(CMainFrame &frame)
{
    frame.show();
    frame.view()->initialUpdate();
}

void CKestrelApp::exitInstance()
{
    // Devices are logged out while their libraries are still running.
    m_frame.reset();
    m_keychain.reset();
    QZ_SDVR_Cleanup();
    NetProtocolCleanup();
}
