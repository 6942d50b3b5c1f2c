#pragma once
// Saving the device list as CSV: UTF-8, a header row of the column titles, then every row's
// cells exactly as the list shows them. Fields are quoted as RFC 4180 asks (commas, quotes and
// line breaks), records end with CRLF. A text that a spreadsheet would take for a formula (one
// starting with =, +, -, @, a tab or a carriage return) is written with a leading apostrophe, so
// that it is shown as the text it is.

#include <QByteArray>
#include <QString>

class QDateTime;

class DeviceListModel;

struct FileWriteResult {
    bool ok = false;
    QString error; ///< the file system's reason when !ok
};

/// The CSV text of every row the list shows.
QByteArray deviceListCsv(const DeviceListModel &model);

/// The file name the save dialog suggests: kestrel-devices-YYYYMMDD-HHMM.csv at `when`.
QString defaultCsvFileName(const QDateTime &when);

/// `path` with ".csv" appended unless it already ends so (in any case).
QString withCsvSuffix(const QString &path);

/// Writes deviceListCsv() to `path` atomically: the file is replaced only once it is complete.
FileWriteResult saveDeviceListCsv(const DeviceListModel &model, const QString &path);
