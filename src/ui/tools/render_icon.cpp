// kestrel_icon_render SVG OUTDIR NAME SIZE...: renders SVG into OUTDIR/<size>x<size>/apps/NAME.png
// for every size, for the desktop icon theme.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // The program's own name is the first argument, so five entries are the least that hold SVG,
    // OUTDIR, NAME and one size.
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: kestrel_icon_render SVG OUTDIR NAME SIZE...\n");
        return 2;
    }
    QSvgRenderer renderer(args.at(1));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "kestrel_icon_render: cannot read %s\n", qPrintable(args.at(1)));
        return 1;
    }
    for (qsizetype i = 4; i < args.size(); ++i) {
        bool ok = false;
        const int size = args.at(i).toInt(&ok);
        // Sizes are checked as they are reached: with "32 0" the 32 pixel icon is already written
        // when 0 ends the run with code 2.
        if (!ok || size <= 0 || size > 1024) {
            std::fprintf(stderr, "kestrel_icon_render: bad size %s\n", qPrintable(args.at(i)));
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialized pixels; whatever the drawing leaves uncovered must be
        // transparent.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        // One arg(size) fills both places of %2, so size 48 gives OUTDIR/48x48/apps.
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(args.at(2)).arg(size);
        const QString file = QStringLiteral("%1/%2.png").arg(dir, args.at(3));
        if (!QDir().mkpath(dir) || !image.save(file, "PNG")) {
            std::fprintf(stderr, "kestrel_icon_render: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
