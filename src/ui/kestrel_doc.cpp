/*
 * Keeps the recent files as separate numbered settings, reading them afresh on each request and
 * rewriting all the slots on each addition; both document requests end in the same signal.
 */
#include "ui/kestrel_doc.h"

#include "platform/settings.h"

#include <QFileInfo>

using namespace kestrel;

namespace {

QString recentKey(int index)
{
    return QStringLiteral("File%1").arg(index + 1);
}

} // namespace

CKestrelDoc::CKestrelDoc(QObject *parent)
    : QObject(parent)
{
}

void CKestrelDoc::newDocument()
{
    emit reinitialised();
}

void CKestrelDoc::openDocument(const QString &path)
{
    addRecentFile(path);
    emit reinitialised();
}

QStringList CKestrelDoc::recentFiles() const
{
    QStringList files;
    for (int i = 0; i < kMaxRecentFiles; ++i) {
        const QString file = Settings::value(SettingKey::RecentFiles, recentKey(i)).toString();
        if (!file.isEmpty())
            files << file;
    }
    return files;
}

void CKestrelDoc::addRecentFile(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QStringList files = recentFiles();
    // Removing the path before prepending it keeps it from appearing twice: with A, B, C stored,
    // opening B leaves B, A, C.
    files.removeAll(absolute);
    files.prepend(absolute);
    while (files.size() > kMaxRecentFiles)
        files.removeLast();

    for (int i = 0; i < kMaxRecentFiles; ++i) {
        // Slots past the end are removed, so no older entry lingers there.
        if (i < files.size())
            Settings::setValue(SettingKey::RecentFiles, recentKey(i), files.at(i));
        else
            Settings::remove(SettingKey::RecentFiles, recentKey(i));
    }
}
