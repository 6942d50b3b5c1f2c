// The device list at 10 000 rows, through the real paths: the core's DeviceRows over the device
// table, the list model reading the entries and a shown table view on the offscreen platform.
//   FillRows              DeviceRows::FillRows: a rebuild, one model reset, every column fitted
//                         (goal: at most 2 ms)
//   FillRowsKeepingSelection   the same with every third row selected, the selection carried
//                         over to the same devices
//   SortByColumnClick     a click on the address title: the table sorted (ascending and descending
//                         by turns), then FillRows
//   RefreshStatus         DeviceRows::RefreshStatusColumns with a third of the devices changing
//                         state (connected <-> disconnected): the changed cells announced and
//                         their columns fitted (goal: at most 1 ms); paint:2 with the model's
//                         signals blocked (the core's part alone)
//   FitAllColumns         the eleven columns fitted to titles and texts
// Each also runs with the repaint that follows (.../paint: the visible rows only, so its cost
// depends on the window's size, not on the number of rows).
// Run: QT_QPA_PLATFORM=offscreen ui_bench  (the platform defaults to offscreen).

#include "platform/settings.h"
#include "platform/string_table.h"
#include "registry/device_table.h"
#include "ui/device_list_model.h"
#include "ui/kestrel_view.h"
#include "view/view_core.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace kestrel;

namespace {

constexpr int kRows = 10000;

CKestrelView *g_view = nullptr;

void fillTable(DeviceTable &table)
{
    table.ClearTable();
    for (int i = 0; i < kRows; ++i) {
        DeviceEntry &entry = table.Append(std::make_unique<CQZDeviceData>());
        entry.texts[ColIp] = QStringLiteral("198.18.%1.%2").arg(i / 250).arg(i % 250 + 1);
        entry.texts[ColPort] = QStringLiteral("37777");
        entry.texts[ColMac] = QStringLiteral("00:1C:27:%1:%2:%3")
                                  .arg(i >> 16, 2, 16, QLatin1Char('0'))
                                  .arg((i >> 8) & 0xFF, 2, 16, QLatin1Char('0'))
                                  .arg(i & 0xFF, 2, 16, QLatin1Char('0'));
        entry.texts[ColType] = QStringLiteral("IPC-2100");
        entry.texts[ColName] = QStringLiteral("摄像机 %1").arg(i);
    }
}

void rebuild()
{
    g_view->core().rows().FillRows();
    QCoreApplication::processEvents();
}

/// Runs `work`, then what it queued and the repaint: timed with `paint`, untimed without.
template <typename Work>
void timed(benchmark::State &state, bool paint, Work work)
{
    work();
    if (paint) {
        QCoreApplication::processEvents();
    } else {
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

void BM_FillRows(benchmark::State &state)
{
    const bool paint = state.range(0) != 0;
    g_view->rowsReset(0);
    for (auto _ : state)
        timed(state, paint, [] { g_view->core().rows().FillRows(); });
}
BENCHMARK(BM_FillRows)->ArgName("paint")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillRowsKeepingSelection(benchmark::State &state)
{
    rebuild();
    std::vector<int> every3rd;
    for (int r = 0; r < kRows; r += 3)
        every3rd.push_back(r);
    g_view->listSelectRows(every3rd);
    const bool paint = state.range(0) != 0;
    for (auto _ : state)
        timed(state, paint, [] { g_view->core().rows().FillRows(); });
    state.counters["selected"] = g_view->listSelectedCount();
    g_view->listSelectRows({});
}
BENCHMARK(BM_FillRowsKeepingSelection)->ArgName("paint")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SortByColumnClick(benchmark::State &state)
{
    rebuild();
    const bool paint = state.range(0) != 0;
    for (auto _ : state)
        timed(state, paint, [] { g_view->core().onColumnClick(ColIp); });
}
BENCHMARK(BM_SortByColumnClick)->ArgName("paint")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshStatus(benchmark::State &state)
{
    rebuild();
    DeviceRows &rows = g_view->core().rows();
    DeviceTable &table = g_view->core().table();
    rows.RefreshStatusColumns();
    QCoreApplication::processEvents();
    long long announced = 0;
    const auto counting = QObject::connect(g_view->listModel(), &QAbstractItemModel::dataChanged,
                                           [&announced] { ++announced; });
    int third = 0;
    const bool paint = state.range(0) == 1;
    // 2: the model's signals blocked, so no view hears of the changes: what the core's walk and
    // its notifications cost by themselves.
    const bool quiet = state.range(0) == 2;
    g_view->listModel()->blockSignals(quiet);
    for (auto _ : state) {
        // A third of the devices log in or out between two refreshes (not timed).
        state.PauseTiming();
        int row = 0;
        for (DeviceEntry &entry : table) {
            if (row++ % 3 == third)
                entry.sdk()->m_lLoginHandle = entry.sdk()->loginHandle() ? 0 : 1;
        }
        third = (third + 1) % 3;
        state.ResumeTiming();

        timed(state, paint, [&rows] { rows.RefreshStatusColumns(); });
    }
    g_view->listModel()->blockSignals(false);
    QObject::disconnect(counting);
    state.counters["dataChanged_per_refresh"] = double(announced) / double(state.iterations());
    for (DeviceEntry &entry : table)
        entry.sdk()->m_lLoginHandle = 0; // nothing to log out
    rows.RefreshStatusColumns();
}
BENCHMARK(BM_RefreshStatus)->ArgName("paint")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FitAllColumns(benchmark::State &state)
{
    rebuild();
    const bool paint = state.range(0) != 0;
    for (auto _ : state)
        timed(state, paint, [] {
            for (int c = 0; c < ColumnCount; ++c)
                g_view->fitColumnToTexts(c);
        });
}
BENCHMARK(BM_FitAllColumns)->ArgName("paint")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

    auto view = std::make_unique<CKestrelView>();
    view->resize(1200, 800);
    for (int c = 0; c < ColumnCount; ++c)
        view->listInsertColumn(c, loadString(columnTitleId(c)));
    view->show();
    QCoreApplication::processEvents();
    g_view = view.get();
    fillTable(view->core().table());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
