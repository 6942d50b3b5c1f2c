#pragma once
// Printing the device list: a table of the rows as the list shows them, the column titles
// repeated at the top of every page. Columns are as wide as their widest text; a list wider than
// the page is scaled down and long texts are cut with an ellipsis.

#include <QFont>

class DeviceListModel;
class QPagedPaintDevice;

struct PrintLayout {
    int pages = 0;       ///< pages printed; 0 when the device could not be painted on
    int rowsPerPage = 0; ///< list rows below the title row of each page
};

/// Prints `model` onto `device` (a QPrinter or a QPdfWriter) in `font`.
PrintLayout printDeviceList(const DeviceListModel &model, QPagedPaintDevice &device, const QFont &font);
