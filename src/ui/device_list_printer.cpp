#include "ui/device_list_printer.h"

#include "ui/device_list_model.h"

#include <QFontMetrics>
#include <QPagedPaintDevice>
#include <QPainter>

#include <algorithm>
#include <numeric>
#include <vector>

PrintLayout printDeviceList(const DeviceListModel &model, QPagedPaintDevice &device, const QFont &font)
{
    QPainter painter(&device);
    if (!painter.isActive())
        return {};

    QFont titleFont = font;
    titleFont.setBold(true);
    const QFontMetrics fm(font, &device);
    const QFontMetrics titleFm(titleFont, &device);

    const int columns = model.columnCount();
    const int rows = model.rowCount();
    const QRect page(0, 0, device.width(), device.height());
    const int pad = std::max(1, fm.averageCharWidth() / 2 + 1);
    const int rowHeight = std::max(fm.height(), titleFm.height()) + 2 * pad;

    std::vector<int> widths(std::size_t(columns), 0);
    for (int c = 0; c < columns; ++c) {
        int w = titleFm.horizontalAdvance(model.columnTitle(c));
        for (int r = 0; r < rows; ++r)
            w = std::max(w, fm.horizontalAdvance(model.text(r, c)));
        widths[std::size_t(c)] = w + 2 * pad;
    }
    const long long total = std::accumulate(widths.begin(), widths.end(), 0LL);
    if (total > page.width()) {
        for (int &w : widths)
            w = int(static_cast<long long>(w) * page.width() / total);
    }
    const int tableWidth = std::accumulate(widths.begin(), widths.end(), 0);

    const int rowsPerPage = std::max(1, (page.height() - rowHeight) / rowHeight);
    const int pages = std::max(1, (rows + rowsPerPage - 1) / rowsPerPage);

    QPen grid(Qt::black);
    grid.setCosmetic(true);
    grid.setWidth(0);

    auto drawRow = [&](int y, const QFontMetrics &metrics, auto textOf) {
        int x = 0;
        for (int c = 0; c < columns; ++c) {
            const int w = widths[std::size_t(c)];
            const QRect cell(x + pad, y, std::max(0, w - 2 * pad), rowHeight);
            painter.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter,
                             metrics.elidedText(textOf(c), Qt::ElideRight, cell.width()));
            x += w;
        }
    };

    for (int p = 0; p < pages; ++p) {
        if (p > 0)
            device.newPage();
        const int first = p * rowsPerPage;
        const int count = std::min(rowsPerPage, rows - first);

        painter.fillRect(QRect(0, 0, tableWidth, rowHeight), QColor(0xE8, 0xE8, 0xE8));
        painter.setPen(Qt::black);
        painter.setFont(titleFont);
        drawRow(0, titleFm, [&](int c) { return model.columnTitle(c); });
        painter.setFont(font);
        for (int i = 0; i < count; ++i)
            drawRow((i + 1) * rowHeight, fm, [&](int c) { return model.text(first + i, c); });

        painter.setPen(grid);
        const int bottom = (count + 1) * rowHeight;
        for (int i = 0; i <= count + 1; ++i)
            painter.drawLine(0, i * rowHeight, tableWidth, i * rowHeight);
        int x = 0;
        painter.drawLine(0, 0, 0, bottom);
        for (const int w : widths) {
            x += w;
            painter.drawLine(x, 0, x, bottom);
        }
    }
    painter.end();
    return {pages, rowsPerPage};
}
