/*
 * Builds the CSV text of a device list in memory and writes it out as one block. deviceListCsv
 * sends the title row and then each cell through appendField, which does all the escaping, and
 * saveDeviceListCsv hands the finished bytes to the file.
 */
#include "ui/device_list_csv.h"

#include "ui/device_list_model.h"

#include <QDateTime>
#include <QSaveFile>

namespace {

bool looksLikeFormula(const QString &text)
{
    if (text.isEmpty())
        return false;
    switch (text.front().unicode()) {
    case u'=':
    case u'+':
    case u'-':
    case u'@':
    case u'\t':
    case u'\r':
        return true;
    default:
        return false;
    }
}

void appendField(QByteArray &out, const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    // Goes in ahead of the quoting test, so the apostrophe ends up inside the quotes: =A,"B" is
    // written as "'=A,""B""".
    if (looksLikeFormula(text))
        utf8.prepend('\'');
    const bool quote = utf8.contains(',') || utf8.contains('"') || utf8.contains('\n') || utf8.contains('\r');
    if (!quote) {
        out += utf8;
        return;
    }
    out += '"';
    // Going byte by byte is sound in UTF-8: no byte of a multi-byte character equals the quote's.
    for (const char c : utf8) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

} // namespace

QByteArray deviceListCsv(const DeviceListModel &model)
{
    const int columns = model.columnCount();
    const int rows = model.rowCount();
    QByteArray out;
    out.reserve(qsizetype(rows + 1) * columns * 16);
    for (int c = 0; c < columns; ++c) {
        if (c > 0)
            out += ',';
        appendField(out, model.columnTitle(c));
    }
    out += "\r\n";
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            if (c > 0)
                out += ',';
            appendField(out, model.text(r, c));
        }
        out += "\r\n";
    }
    return out;
}

FileWriteResult saveDeviceListCsv(const DeviceListModel &model, const QString &path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {false, file.errorString()};
    const QByteArray csv = deviceListCsv(model);
    // Leaving before commit() discards what was written, and a file already at `path` keeps its
    // old content.
    if (file.write(csv) != csv.size())
        return {false, file.errorString()};
    if (!file.commit())
        return {false, file.errorString()};
    return {true, {}};
}

QString defaultCsvFileName(const QDateTime &when)
{
    return QStringLiteral("kestrel-devices-%1.csv").arg(when.toString(QStringLiteral("yyyyMMdd-HHmm")));
}

QString withCsvSuffix(const QString &path)
{
    if (path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
        return path;
    return path + QLatin1String(".csv");
}
