// The device list at 10 000 rows, through the view's Screen functions, the real model and a shown
// table view on the offscreen platform:
//   FillRows             delete all, insert 10 000 rows with five texts, redraw on, paint
//                        (goal: under 50 ms)
//   FillRowsAutosized    the same with the eleven columns sized as a rebuild does
//   RefreshStatus        three cells of every row rewritten under redraw off, column 5 sized,
//                        redraw on, paint (goal: under 10 ms)
//   AutosizeAllColumns   the eleven columns sized to contents and titles
// Run: QT_QPA_PLATFORM=offscreen ui_bench  (the platform defaults to offscreen).

#include "platform/settings.h"
#include "platform/string_table.h"
#include "registry/device_table.h"
#include "ui/kestrel_view.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace kestrel;

namespace {

constexpr int kRows = 10000;

struct Texts {
    std::vector<std::array<QString, 5>> rows;
    Texts()
    {
        rows.resize(kRows);
        for (int i = 0; i < kRows; ++i) {
            rows[std::size_t(i)] = {QStringLiteral("198.18.%1.%2").arg(i / 250).arg(i % 250 + 1),
                                    QStringLiteral("37777"),
                                    QStringLiteral("00:1C:27:%1:%2:%3")
                                        .arg(i >> 16, 2, 16, QLatin1Char('0'))
                                        .arg((i >> 8) & 0xFF, 2, 16, QLatin1Char('0'))
                                        .arg(i & 0xFF, 2, 16, QLatin1Char('0')),
                                    QStringLiteral("IPC-2100"), QStringLiteral("摄像机 %1").arg(i)};
        }
    }
};

CKestrelView *g_view = nullptr;
const Texts *g_texts = nullptr;

void fillRows(bool autosize)
{
    CKestrelView &view = *g_view;
    view.listSetRedraw(false);
    view.listDeleteAllRows();
    for (int i = 0; i < kRows; ++i) {
        const auto &row = g_texts->rows[std::size_t(i)];
        view.listInsertRow(i, row[0]);
        for (int c = ColPort; c <= ColName; ++c)
            view.listSetText(i, c, row[std::size_t(c)]);
    }
    if (autosize)
        for (int c = 0; c < ColumnCount; ++c)
            view.listAutosizeColumn(c);
    view.listSetRedraw(true);
    QCoreApplication::processEvents();
}

void BM_FillRows(benchmark::State &state)
{
    for (auto _ : state)
        fillRows(false);
}
BENCHMARK(BM_FillRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillRowsAutosized(benchmark::State &state)
{
    for (auto _ : state)
        fillRows(true);
}
BENCHMARK(BM_FillRowsAutosized)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshStatus(benchmark::State &state)
{
    fillRows(true);
    const QString states[2] = {loadString(str::Connected), loadString(str::Disconnected)};
    const QString alarms[2] = {loadString(str::NoAlarmInput), QStringLiteral("1 3 ")};
    int flip = 0;
    for (auto _ : state) {
        CKestrelView &view = *g_view;
        view.listSetRedraw(false);
        for (int i = 0; i < kRows; ++i) {
            view.listSetText(i, ColState, states[flip]);
            view.listSetText(i, ColVersion, flip ? QString() : QStringLiteral("V2.6.1 build 240301"));
            view.listSetText(i, ColAlarm, alarms[flip]);
        }
        view.listAutosizeColumn(ColState);
        view.listSetRedraw(true);
        QCoreApplication::processEvents();
        flip ^= 1;
    }
}
BENCHMARK(BM_RefreshStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutosizeAllColumns(benchmark::State &state)
{
    fillRows(false);
    for (auto _ : state) {
        for (int c = 0; c < ColumnCount; ++c)
            g_view->listAutosizeColumn(c);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_AutosizeAllColumns)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The panel reads the default password; keep the user's settings out of it.
    QTemporaryDir settingsHome;
    qputenv("XDG_CONFIG_HOME", settingsHome.path().toLocal8Bit());
    QCoreApplication::setOrganizationName(Settings::organisation());
    QCoreApplication::setApplicationName(Settings::application());
    QApplication app(argc, argv);

    const Texts texts;
    auto view = std::make_unique<CKestrelView>();
    view->resize(1200, 800);
    for (int c = 0; c < ColumnCount; ++c)
        view->listInsertColumn(c, loadString(columnTitleId(c)));
    view->show();
    QCoreApplication::processEvents();
    g_view = view.get();
    g_texts = &texts;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
