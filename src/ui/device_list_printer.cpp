/*
 * Lays out the device list once and then paints it page by page. printDeviceList takes its face
 * from printFont, measures every column, and from the total width settles first the orientation
 * and then the scale. The orientation has to be settled before the painter starts, and the page
 * size in painter units can only be worked out once the scale is known. The page loop reuses the
 * same widths and row height throughout, so columns line up from page to page.
 */
#include "ui/device_list_printer.h"

#include "platform/string_table.h"
#include "ui/device_list_model.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QPageLayout>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QRawFont>

#include <algorithm>
#include <numeric>
#include <vector>

using namespace kestrel;

namespace {

/// True when `family` draws the ideograph 口 with a glyph of its own, not shared with the
/// radical ⼝ (U+2F1D) or the supplement radical ⻓ (U+2EC5) with 长.
bool keepsIdeographsApart(const QString &family)
{
    QFont probe(family);
    probe.setPixelSize(16);
    const QRawFont raw = QRawFont::fromFont(probe, QFontDatabase::SimplifiedChinese);
    // Font matching may answer with a substitute face, so the family that was really loaded is
    // compared with the one asked for.
    if (!raw.isValid() || raw.familyName() != family)
        return false;
    const QString pairs[][2] = {{QStringLiteral("\u53E3"), QStringLiteral("\u2F1D")},
                                {QStringLiteral("\u957F"), QStringLiteral("\u2EC5")}};
    for (const auto &pair : pairs) {
        const QList<quint32> ideograph = raw.glyphIndexesForString(pair[0]);
        const QList<quint32> radical = raw.glyphIndexesForString(pair[1]);
        // Glyph 0 is the one drawn for a missing character.
        if (ideograph.size() != 1 || ideograph[0] == 0)
            return false; // the face does not draw Chinese at all
        // A face without the radical passes: its glyph is missing or 0, and the ideograph's is
        // known not to be 0.
        if (radical.size() == 1 && radical[0] == ideograph[0])
            return false;
    }
    return true;
}

} // namespace

QFont printFont(const QFont &font)
{
    // Worked out on the first call and kept for the rest of the run, as loading and probing faces
    // is slow. The names are tried in order and the first that passes wins.
    static const QString chosen = [] {
        const QStringList installed = QFontDatabase::families();
        for (const QString &family : {QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Droid Sans Fallback"),
                                      QStringLiteral("AR PL UMing CN"), QStringLiteral("Noto Sans CJK SC")}) {
            if (installed.contains(family) && keepsIdeographsApart(family))
                return family;
        }
        return QString();
    }();
    QFont result = font;
    if (!chosen.isEmpty())
        result.setFamilies({chosen});
    return result;
}

PrintLayout printDeviceList(const DeviceListModel &model, QPagedPaintDevice &device, const QFont &baseFont,
                            const QDateTime &printedAt)
{
    const QFont font = printFont(baseFont);
    QFont boldFont = font;
    boldFont.setBold(true);
    QFont headingFont = boldFont;
    headingFont.setPointSizeF(font.pointSizeF() * 1.4);

    const int columns = model.columnCount();
    const int rows = model.rowCount();

    // Natural widths, in the device's units: every text whole.
    std::vector<int> widths(std::size_t(columns), 0);
    int pad = 0;
    {
        // Metrics taken for the device give widths in its own resolution, the units the painter
        // draws in.
        const QFontMetrics fm(font, &device);
        const QFontMetrics boldFm(boldFont, &device);
        pad = std::max(1, fm.averageCharWidth() / 2 + 1);
        for (int c = 0; c < columns; ++c) {
            int w = boldFm.horizontalAdvance(model.columnTitle(c));
            for (int r = 0; r < rows; ++r)
                w = std::max(w, fm.horizontalAdvance(model.text(r, c)));
            // Padding on both sides plus one spare unit: a text 100 wide with a pad of 5 gets a
            // column of 111, of which drawRow leaves 101 for the text.
            widths[std::size_t(c)] = w + 2 * pad + 1;
        }
    }
    const int tableWidth = std::accumulate(widths.begin(), widths.end(), 0);

    PrintLayout layout;
    // Too wide for a portrait page: turn it before painting starts.
    if (tableWidth > device.width() && device.pageLayout().orientation() == QPageLayout::Portrait) {
        device.setPageOrientation(QPageLayout::Landscape);
    }
    // Read back from the device, which may have been landscape from the start or may not have
    // accepted the turn.
    layout.landscape = device.pageLayout().orientation() == QPageLayout::Landscape;

    QPainter painter(&device);
    if (!painter.isActive())
        return {};

    // Still too wide: everything is drawn smaller, in proportion.
    double scale = 1.0;
    // The width is asked for again because turning the page changes it. A table 12000 wide on a
    // page of 9600 gives a scale of 0.8.
    if (tableWidth > device.width())
        scale = double(device.width()) / tableWidth;
    painter.scale(scale, scale);
    layout.scale = scale;
    // The page measured in scaled units: 9600 / 0.8 is 12000, so the table just fills the width.
    // All positions below are in these units.
    const int pageWidth = int(device.width() / scale);
    const int pageHeight = int(device.height() / scale);

    const QFontMetrics fm(font, &device);
    const QFontMetrics boldFm(boldFont, &device);
    const QFontMetrics headingFm(headingFont, &device);
    const int rowHeight = std::max(fm.height(), boldFm.height()) + 2 * pad;
    const int headingHeight = headingFm.height() + pad;
    const int infoHeight = fm.height() + 2 * pad;
    const int tableTop = headingHeight + infoHeight;
    const int footerHeight = fm.height() + 2 * pad;

    // The extra rowHeight taken off is the title row. With a page height of 1000, tableTop 100,
    // footer 40 and rows of 30, 830 / 30 gives 27 rows. At least 1 is kept, as the next line
    // divides by it.
    const int rowsPerPage = std::max(1, (pageHeight - tableTop - footerHeight - rowHeight) / rowHeight);
    // Rounds up: 55 rows at 27 a page make 3 pages. An empty list still prints one page with its
    // titles.
    const int pages = std::max(1, (rows + rowsPerPage - 1) / rowsPerPage);
    layout.pages = pages;
    layout.rowsPerPage = rowsPerPage;

    const QString heading = loadString(str::PrintTitle);
    const QString info = formatString(str::PrintedAt, {printedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm"))})
        + QStringLiteral("    ") + formatString(str::DeviceCount, {QString::number(rows)});

    QPen grid(Qt::black);
    // A cosmetic pen ignores the painter's scale, so the grid lines do not get thinner when the
    // table is shrunk.
    grid.setCosmetic(true);
    grid.setWidth(0);

    // Draws in whatever font and pen the painter holds, so the caller sets them first.
    auto drawRow = [&](int y, auto textOf) {
        int x = 0;
        for (int c = 0; c < columns; ++c) {
            const int w = widths[std::size_t(c)];
            painter.drawText(QRect(x + pad, y, std::max(0, w - 2 * pad), rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                             textOf(c));
            x += w;
        }
    };

    for (int p = 0; p < pages; ++p) {
        // The painter starts on the first page, so a new one is begun only between pages.
        if (p > 0)
            device.newPage();
        const int first = p * rowsPerPage;
        // The last page takes what is left: with 55 rows and 27 a page, page 3 starts at row 54
        // and holds 1.
        const int count = std::min(rowsPerPage, rows - first);

        painter.setPen(Qt::black);
        painter.setFont(headingFont);
        painter.drawText(QRect(0, 0, pageWidth, headingHeight), Qt::AlignLeft | Qt::AlignTop, heading);
        painter.setFont(font);
        painter.drawText(QRect(0, headingHeight, pageWidth, infoHeight), Qt::AlignLeft | Qt::AlignVCenter, info);

        // Filled before the titles and the grid are drawn, or it would cover them.
        painter.fillRect(QRect(0, tableTop, tableWidth, rowHeight), QColor(0xE8, 0xE8, 0xE8));
        painter.setFont(boldFont);
        drawRow(tableTop, [&](int c) { return model.columnTitle(c); });
        painter.setFont(font);
        for (int i = 0; i < count; ++i)
            drawRow(tableTop + (i + 1) * rowHeight, [&](int c) { return model.text(first + i, c); });

        painter.setPen(grid);
        const int bottom = tableTop + (count + 1) * rowHeight;
        // One line above the title row and one below each row: 27 rows need 29 lines.
        for (int i = 0; i <= count + 1; ++i)
            painter.drawLine(0, tableTop + i * rowHeight, tableWidth, tableTop + i * rowHeight);
        int x = 0;
        painter.drawLine(0, tableTop, 0, bottom);
        // Adds up the widths just as drawRow does, so each line falls on the edge between two
        // columns.
        for (const int w : widths) {
            x += w;
            painter.drawLine(x, tableTop, x, bottom);
        }

        painter.setPen(Qt::black);
        painter.drawText(QRect(0, pageHeight - footerHeight, pageWidth, footerHeight), Qt::AlignRight | Qt::AlignVCenter,
                         formatString(str::PrintPage, {QString::number(p + 1), QString::number(pages)}));
    }
    painter.end();
    return layout;
}
