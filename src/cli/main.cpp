#include "cli/cli_commands.h"

#include <QCoreApplication>

#include <vardasdk.h>
#include <peltnetprotocol.h>

#include <clocale>

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    if (QZ_SDVR_Init() == 0) {
        QZ_SDVR_Cleanup();
        NetProtocolCleanup();
        return 3;
    }
    if (NetProtocolInit() != 0) {
        QZ_SDVR_Cleanup();
        NetProtocolCleanup();
        return 3;
    }
    const int rc = kestrel::cli::run(args);
    QZ_SDVR_Cleanup();
    NetProtocolCleanup();
    return rc;
}
