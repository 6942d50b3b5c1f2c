#pragma once
// Saving the device list as CSV: UTF-8, a header row of the column titles, then every row's
// cells exactly as the list shows them. Fields are quoted as RFC 4180 asks (commas, quotes and
// line breaks), records end with CRLF.

#include <QByteArray>
#include <QString>

class DeviceListModel;

struct FileWriteResult {
    bool ok = false;
    QString error; ///< the file system's reason when !ok
};

/// The CSV text of every row the list shows.
QByteArray deviceListCsv(const DeviceListModel &model);

/// Writes deviceListCsv() to `path` atomically: the file is replaced only once it is complete.
FileWriteResult saveDeviceListCsv(const DeviceListModel &model, const QString &path);
