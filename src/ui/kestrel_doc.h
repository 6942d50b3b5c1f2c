#pragma once
// The document of the single-window application. It holds no data: "new" and "open" only make
// the view start over (title and refresh), and an opened file just joins the recently used list
// of four; nothing is read from it.

#include <QObject>
#include <QStringList>

class CKestrelDoc : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(CKestrelDoc)

public:
    static constexpr int kMaxRecentFiles = 4;

    explicit CKestrelDoc(QObject *parent = nullptr);

    void newDocument();
    /// `path` becomes the most recent entry, then the view starts over.
    void openDocument(const QString &path);
    /// Most recent first, at most kMaxRecentFiles.
    QStringList recentFiles() const;

signals:
    /// The view must run its initial update again.
    void reinitialised();

private:
    void addRecentFile(const QString &path);
};
