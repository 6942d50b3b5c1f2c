#pragma once
// Start-up and shutdown around the main window: application identity and font, the two device
// libraries, and the first initial update, which runs the first refresh with the window already
// on screen.

#include <memory>

class CMainFrame;
class KeychainStore;

class CKestrelApp {
public:
    CKestrelApp();
    ~CKestrelApp();
    CKestrelApp(const CKestrelApp &) = delete;
    CKestrelApp &operator=(const CKestrelApp &) = delete;

    /// Sets the organisation and application names; call before anything reads QSettings.
    static void setIdentity();
    /// Loads Qt's own translations for the interface language (Chinese). False when they are
    /// not installed; the tool then runs with Qt's dialogs in English.
    static bool loadQtTranslations();

    /// Starts both libraries, then shows the window and runs its first refresh. False ends
    /// the process without a message; exitInstance() must still run.
    bool initInstance();
    /// Shows `frame` and runs the view's first initial update (the first refresh) with it on
    /// screen: the window paints, and fills, while the search runs.
    static void openMainWindow(CMainFrame &frame);
    /// Closes the window (logging every device out), then shuts both libraries down.
    void exitInstance();

    CMainFrame *mainFrame() const { return m_frame.get(); }

private:
    /// Declared first so that it goes last: the window's connections point to it.
    std::unique_ptr<KeychainStore> m_keychain;
    std::unique_ptr<CMainFrame> m_frame;
};
