#pragma once
// Printing the device list: a title line with the print time and the device count, then a
// table of the rows as the list shows them, the column titles repeated at the top of every page
// and the page number at its foot. Every column is as wide as its widest text, so nothing is cut:
// a table wider than the page turns the page to landscape, and one wider than that is printed in
// smaller type. The text is set in a face whose Chinese characters come out of the PDF as typed.

#include <QDateTime>
#include <QFont>

class DeviceListModel;
class QPagedPaintDevice;

struct PrintLayout {
    int pages = 0;       ///< pages printed; 0 when the device could not be painted on
    int rowsPerPage = 0; ///< list rows below the title row of each page
    bool landscape = false;
    double scale = 1.0; ///< below 1 when the type was made smaller to fit the page
};

/// The face to print in: `font` with a family that has the glyphs of the Chinese texts and no
/// glyph shared with a radical code point (a PDF maps such glyphs back to the radical, so that
/// copying or searching the text fails). `font` itself when none is installed.
QFont printFont(const QFont &font);

/// Prints `model` onto `device` (a QPrinter or a QPdfWriter) in printFont(`font`). The page
/// orientation of `device` may be changed before the first page.
PrintLayout printDeviceList(const DeviceListModel &model, QPagedPaintDevice &device, const QFont &font,
                            const QDateTime &printedAt = QDateTime::currentDateTime());
