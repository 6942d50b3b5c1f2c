#pragma once
// Start-up and shutdown around the main window: application identity and font, the two device
// libraries, and the first initial update (which runs the first refresh before the window is
// shown).

#include <memory>

class CMainFrame;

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

    /// Starts both libraries and shows the window after its first refresh. False ends the
    /// process without a message; exitInstance() must still run.
    bool initInstance();
    /// Closes the window (logging every device out), then shuts both libraries down.
    void exitInstance();

    CMainFrame *mainFrame() const { return m_frame.get(); }

private:
    std::unique_ptr<CMainFrame> m_frame;
};
