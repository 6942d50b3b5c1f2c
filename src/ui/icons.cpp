#include "ui/icons.h"

#include "view/messages.h"

#include <QFile>

#include <algorithm>
#include <iterator>

// The resources live in a static library; nothing references their initialiser, so it is
// registered by hand before the first lookup.
static void initKestrelResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(kestrel);
        return true;
    }();
    Q_UNUSED(done);
}

namespace kestrel::ui {

QString commandIconPath(int commandId)
{
    return QStringLiteral(":/icons/cmd-%1.svg").arg(commandId);
}

QIcon commandIcon(int commandId)
{
    initKestrelResources();
    if (std::find(std::begin(kToolbarCommands), std::end(kToolbarCommands), commandId) == std::end(kToolbarCommands))
        return {};
    const QString path = commandIconPath(commandId);
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

QIcon applicationIcon()
{
    initKestrelResources();
    return QIcon(QStringLiteral(":/icons/app-icon.svg"));
}

} // namespace kestrel::ui
