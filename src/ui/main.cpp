// kestrel: finds the IP cameras on the local segment and maintains many of them at once.

#include "platform/crash_report.h"
#include "platform/memory_release.h"
#include "platform/settings.h"
#include "ui/kestrel_app.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    kestrel::limitMallocArenas(); // before any thread starts
    // First, so that a fault during start-up is reported too. The settings are read with the
    // organisation and application names given explicitly. A folder that cannot be made, or
    // that others could write, costs only the report, not the start; the operator is told.
    QString crashFolderProblem;
    if (!kestrel::installCrashHandler(kestrel::Settings::crashDumpDir(), &crashFolderProblem))
        std::fprintf(stderr, "kestrel: crash reports are off: %s\n", qPrintable(crashFolderProblem));

    CKestrelApp::setIdentity();
    QApplication app(argc, argv);
    CKestrelApp kestrelApp;
    const int code = kestrelApp.initInstance() ? QApplication::exec() : EXIT_FAILURE;
    kestrelApp.exitInstance();
    return code;
}
