#pragma once
// The application's own pictures, compiled in from resources/kestrel.qrc. Toolbar pictures are
// 48 x 24 and drawn in one style; the desktop themes have nothing for most of these commands,
// so they are not mixed with theme icons.

#include <QIcon>
#include <QString>

namespace kestrel::ui {

/// Resource path of the picture of toolbar command `commandId`.
QString commandIconPath(int commandId);
/// The picture of a toolbar command; null for an unknown id.
QIcon commandIcon(int commandId);
QIcon applicationIcon();

} // namespace kestrel::ui
