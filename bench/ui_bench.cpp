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
//   FindFilter            one pass of the find text over the rows: change:1 the text alternates
//                         between one that hides all but 111 rows and none (every row hidden or
//                         shown again); change:0 the same text again (every row's texts read,
//                         nothing hidden or shown: the pass after written cells)
//   LiveSearch            a refresh through the real main window while 10 000 devices answer at
//                         10 000 replies per second (a paced transport hands them to the real
//                         receiver): rows join the list as they are taken in. Reported: the
//                         longest interval between ticks of a 1 ms timer of the window's event
//                         loop while the cycle runs (goal: at most 16 ms) and until the result is
//                         shown, the rows shown as the cycle ended and the row insertions;
//                         live:0 the same with the list filled at the end only (no listener)
// Each also runs with the repaint that follows (.../paint: the visible rows only, so its cost
// depends on the window's size, not on the number of rows).
// Run: QT_QPA_PLATFORM=offscreen ui_bench  (the platform defaults to offscreen).

#include "codec/packet_codec.h"
#include "platform/settings.h"
#include "platform/string_table.h"
#include "platform/timing.h"
#include "registry/device_table.h"
#include "transport/datagram_transport.h"
#include "ui/device_list_model.h"
#include "ui/kestrel_view.h"
#include "ui/batch_summary.h"
#include "ui/column_fitter.h"
#include "ui/find_filter.h"
#include "ui/qt_screen.h"
#include "ui/row_menu.h"
#include "ui/main_frame.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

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
    g_view->screen().rowsReset(0);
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
        timed(state, paint, [] { g_view->core().commands().onColumnClick(ColIp); });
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
                g_view->columnFitter().fitColumnToTexts(c);
        });
}
BENCHMARK(BM_FitAllColumns)->ArgName("paint")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindFilter(benchmark::State &state)
{
    rebuild();
    const bool change = state.range(0) != 0;
    QLineEdit *find = g_view->find().field();
    const QString text = QStringLiteral("摄像机 12"); // 12, 120..129, 1200..1299: 111 rows
    find->setText(text);
    g_view->find().findNow();
    int hidden = 0;
    for (int row = 0; row < g_view->listRowCount(); ++row)
        hidden += g_view->deviceList()->isRowHidden(row) ? 1 : 0;
    state.counters["hidden_by_text"] = hidden;
    int pass = 0;
    for (auto _ : state) {
        if (change) {
            find->setText(pass++ % 2 == 0 ? QString() : text); // an empty text applies at once
            g_view->find().findNow();
        } else {
            g_view->find().applyFindFilter();
        }
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    find->clear();
}
BENCHMARK(BM_FindFilter)->ArgName("change")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Hands `replies` to the receiver at `perSecond`, counted from its first receive(), at most
/// 64 per call (a recvmmsg batch); then stays quiet.
class PacedTransport final : public DatagramTransport {
public:
    PacedTransport(std::vector<QByteArray> replies, double perSecond)
        : m_replies(std::move(replies)), m_perSecond(perSecond)
    {
    }
    TransportError open(std::uint16_t) override
    {
        std::lock_guard lock(m_lock);
        m_stopped = false;
        m_next = 0;
        m_started = false;
        return TransportError::None;
    }
    void limitToInterfaces(std::vector<std::string>) override {}
    bool sendBroadcast(std::span<const std::uint8_t>) override { return true; }
    bool sendBroadcastOn(std::span<const std::uint8_t>, unsigned) override { return true; }
    Wait receive(std::chrono::nanoseconds timeout, DatagramSink &sink) override
    {
        using Clock = std::chrono::steady_clock;
        std::unique_lock lock(m_lock);
        const auto now = Clock::now();
        if (!m_started) {
            m_started = true;
            m_start = now;
        }
        const auto dueOf = [this](std::size_t i) {
            return m_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(i) / m_perSecond));
        };
        const auto until = m_next < m_replies.size() ? std::min(now + timeout, dueOf(m_next)) : now + timeout;
        m_changed.wait_until(lock, until, [this] { return m_stopped; });
        if (m_stopped)
            return Wait::Stopped;
        const auto at = Clock::now();
        std::size_t handed = 0;
        while (m_next < m_replies.size() && handed < 64 && dueOf(m_next) <= at) {
            const QByteArray &d = m_replies[m_next++];
            sink.datagram(std::span(reinterpret_cast<const std::uint8_t *>(d.constData()), std::size_t(d.size())),
                          std::size_t(d.size()), 0);
            ++handed;
        }
        return handed > 0 ? Wait::Datagrams : Wait::Quiet;
    }
    void stop() override
    {
        {
            std::lock_guard lock(m_lock);
            m_stopped = true;
        }
        m_changed.notify_all();
    }
    void close() override {}

private:
    std::vector<QByteArray> m_replies;
    double m_perSecond;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopped = false;
    bool m_started = false;
    std::size_t m_next = 0;
    std::chrono::steady_clock::time_point m_start;
};

void BM_LiveSearch(benchmark::State &state)
{
    // 10 000 devices, one in twenty of another model (left out by the intake).
    std::vector<QByteArray> replies;
    replies.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        ReplyFields f;
        f.mac = MacAddress{0x02, 0x4B, 0, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
        f.address = 0xC6120000u + std::uint32_t(i) + 1;
        f.port = 37777;
        f.name = QStringLiteral("摄像机 %1").arg(i);
        f.modelName = i % 20 == 7 ? QStringLiteral("NVR-3008") : QStringLiteral("IPC-B200");
        replies.push_back(encodeReply(f));
    }
    const ProtocolTiming saved = timing();
    timing().quietWait = std::chrono::milliseconds(100);
    timing().quietCount = 3;
    timing().netSearchWindow = std::chrono::milliseconds(100);

    for (auto _ : state) {
        CMainFrame frame;
        frame.resize(1200, 800);
        frame.show();
        QCoreApplication::processEvents();
        CKestrelView &view = *frame.view();
        for (int c = 0; c < ColumnCount; ++c)
            view.screen().listInsertColumn(c, loadString(columnTitleId(c)));
        view.core().cycle().useTransport(std::make_unique<PacedTransport>(replies, 10000.0));
        if (state.range(0) == 0)
            view.core().setSearchProgressListener(nullptr); // the list fills at the end only

        long long insertions = 0;
        QObject::connect(view.listModel(), &QAbstractItemModel::rowsInserted, [&insertions] { ++insertions; });
        using Clock = std::chrono::steady_clock;
        Clock::duration longestInCycle{};
        Clock::duration longest{};
        long long ticks = 0;
        auto last = Clock::now();
        QTimer clock;
        clock.setTimerType(Qt::PreciseTimer);
        clock.setInterval(1);
        QObject::connect(&clock, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            const auto gap = now - last;
            last = now;
            ++ticks;
            longest = std::max(longest, gap);
            if (view.isWaiting())
                longestInCycle = std::max(longestInCycle, gap);
        });
        last = Clock::now();
        clock.start();
        view.commandAction(ID_REFRESH_DEVICES)->trigger();
        const int rowsWhenCycleEnded = view.listRowCount();
        while (view.core().refresh().intakeCount() == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        clock.stop();

        const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        state.counters["longest_gap_ms_in_cycle"] = ms(longestInCycle);
        state.counters["longest_gap_ms_to_result"] = ms(longest);
        state.counters["rows_when_cycle_ended"] = rowsWhenCycleEnded;
        state.counters["rows"] = view.listRowCount();
        state.counters["row_insertions"] = double(insertions);
        state.counters["ticks"] = double(ticks);
        frame.close();
    }
    timing() = saved;
}
BENCHMARK(BM_LiveSearch)->ArgName("live")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
        view->screen().listInsertColumn(c, loadString(columnTitleId(c)));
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
