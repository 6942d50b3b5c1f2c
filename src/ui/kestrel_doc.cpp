#include "ui/kestrel_doc.h"

#include "platform/settings.h"

#include <QFileInfo>
#include <QSettings>

using namespace kestrel;

namespace {

// Window-framework keys, kept apart from the application's own settings table.
const QString kRecentGroup = QStringLiteral("Recent File List");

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
    QSettings settings(Settings::organisation(), Settings::application());
    settings.beginGroup(kRecentGroup);
    QStringList files;
    for (int i = 0; i < kMaxRecentFiles; ++i) {
        const QString file = settings.value(recentKey(i)).toString();
        if (!file.isEmpty())
            files << file;
    }
    return files;
}

void CKestrelDoc::addRecentFile(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QStringList files = recentFiles();
    files.removeAll(absolute);
    files.prepend(absolute);
    while (files.size() > kMaxRecentFiles)
        files.removeLast();

    QSettings settings(Settings::organisation(), Settings::application());
    settings.beginGroup(kRecentGroup);
    for (int i = 0; i < kMaxRecentFiles; ++i) {
        if (i < files.size())
            settings.setValue(recentKey(i), files.at(i));
        else
            settings.remove(recentKey(i));
    }
}
