#include "ui/batch_summary.h"

#include "platform/string_table.h"
#include "ui/device_list_model.h"
#include "ui/row_selection.h"
#include "view/batch_commands.h"
#include "view/command_outcome.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <algorithm>
#include <unordered_map>

using namespace kestrel;

BatchSummary::BatchSummary(DeviceListModel *model, const RowSelection &selection, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_selection(selection)
{
}

bool BatchSummary::summarises(int id)
{
    return isBatchCommand(id) || id == ID_MODIFY_IP || id == ID_CONNECT_ALL || id == ID_CONNECT_SELECTED;
}

int BatchSummary::devicesReached(int id) const
{
    if (id == ID_MODIFY_IP || id == ID_DELETE_DEVICE)
        return m_selection.count();
    // A batch command that erases something or may move a device away: the selected rows whose
    // device is connected, those it runs on.
    const BatchCommand *batch = findBatchCommand(id);
    if (!batch || (!batch->action.question.asked() && batch->action.hook != BatchHook::Dhcp))
        return -1;
    int count = 0;
    for (const int row : m_selection.rows())
        if (const DeviceEntry *entry = m_model->entryAt(row); entry && entry->connected)
            ++count;
    return count;
}

void BatchSummary::begin(int id)
{
    // Which devices the command reaches, noted before it runs: a batch command the selected
    // ones that are connected (the others are passed over), an address change every selected
    // one, a connect the rows it tries. What each came to is read from the list afterwards.
    m_summaryBefore = std::exchange(m_summary, Summary{});
    m_summary.command = id;
    m_summary.running = true;
    m_summary.written.assign(std::size_t(std::max(m_model->rowCount(), 0)), 0);
    if (id == ID_CONNECT_ALL) {
        for (const DeviceEntry &entry : m_core->table())
            m_summary.reached.push_back(entry.id);
    } else {
        for (const int row : m_selection.rows()) {
            const DeviceEntry *entry = m_model->entryAt(row);
            if (!entry)
                continue;
            if (entry->connected || !isBatchCommand(id)) {
                m_summary.reached.push_back(entry->id);
                m_summary.reachedRows.push_back(row);
            } else {
                m_summary.passedOver.push_back(entry->id);
            }
        }
    }
    // Nothing of the last command is shown as this one's while it runs.
    setText(QString());
}

void BatchSummary::end()
{
    Summary &s = m_summary;
    s.running = false;
    // A command declined at its question wrote no result: the list and its summary are as the
    // command before left them.
    const BatchCommand *batch = findBatchCommand(s.command);
    const bool asks = s.command == ID_MODIFY_IP || (batch && batch->action.question.asked());
    const bool wrote = std::any_of(s.reachedRows.begin(), s.reachedRows.end(), [&s](int row) {
        return std::size_t(row) < s.written.size() && s.written[std::size_t(row)];
    });
    s.written.clear();
    s.reachedRows.clear();
    if (asks && !s.reached.empty() && !wrote) {
        m_summary = std::exchange(m_summaryBefore, Summary{});
        show();
        return;
    }
    m_summaryBefore = Summary{};
    if (batch)
        s.report = m_core->commands().lastBatchReport();
    if (batch && batch->action.hook == BatchHook::Format && m_core->format().busy())
        s.awaitingFormat = true; // the outcome is known once every started format has ended
    // Answers an address change or a DHCP switch received are applied once the command has
    // returned: the summary follows them.
    if (m_core->loop().hasHeldWork())
        mayBeStale();
    else
        show();
}

void BatchSummary::forget()
{
    m_summary = Summary{};
    setText(QString());
}

int BatchSummary::watchedColumn() const
{
    if (m_summary.command == 0)
        return -1;
    // A connect: the state the status refresh writes.
    const bool connect = m_summary.command == ID_CONNECT_ALL || m_summary.command == ID_CONNECT_SELECTED;
    return connect ? int(ColState) : resultColumn(m_summary.command);
}

void BatchSummary::noteWrittenRows(int firstRow, int lastRow)
{
    if (!m_summary.running)
        return;
    const int top = std::max(firstRow, 0);
    const int bottom = std::min<int>(lastRow, int(m_summary.written.size()) - 1);
    for (int r = top; r <= bottom; ++r)
        m_summary.written[std::size_t(r)] = 1;
}

void BatchSummary::resultsWritten()
{
    if (!m_summary.running)
        mayBeStale();
}

void BatchSummary::rowsMayHaveGone()
{
    if (!m_summary.running)
        mayBeStale();
}

void BatchSummary::commandStatesChanged()
{
    if (m_summary.awaitingFormat && !m_core->format().busy() && !m_core->loop().busy())
        show();
}

void BatchSummary::mayBeStale()
{
    if (m_summary.command == 0 || std::exchange(m_queued, true))
        return;
    QMetaObject::invokeMethod(this, [this] {
        m_queued = false;
        show();
    }, Qt::QueuedConnection);
}

void BatchSummary::show()
{
    Summary &s = m_summary;
    if (s.command == 0 || s.running) {
        setText(QString());
        return;
    }
    if (s.awaitingFormat) {
        if (m_core->format().busy() || m_core->loop().busy()) {
            setText(loadString(str::FormatRunning));
            return;
        }
        s.awaitingFormat = false;
    }
    // Counted over the devices still in the list, as the list shows them now.
    int succeeded = 0;
    int failed = 0;
    int notSupported = 0;
    int notConnected = 0;
    const bool connect = s.command == ID_CONNECT_ALL || s.command == ID_CONNECT_SELECTED;
    if (connect) {
        std::unordered_map<std::uint64_t, const DeviceEntry *> entries;
        entries.reserve(m_core->table().count());
        for (const DeviceEntry &entry : m_core->table())
            entries.emplace(entry.id, &entry);
        for (const std::uint64_t device : s.reached)
            if (const auto it = entries.find(device); it != entries.end())
                ++(it->second->connected ? succeeded : notConnected);
    } else {
        const BatchReport::Counts counts = reportOf(s).readAgain(m_core->table()).counts();
        succeeded = counts.succeeded;
        failed = counts.failed;
        notSupported = counts.notSupported;
        notConnected = counts.notConnected;
    }
    if (succeeded + failed + notSupported + notConnected == 0) {
        forget(); // none of its devices is left
        return;
    }
    const auto n = [](int count) { return QString::number(count); };
    if (connect)
        setText(formatString(str::ConnectSummary, {n(succeeded), n(notConnected)}));
    else if (notSupported > 0)
        setText(formatString(str::BatchSummaryNotSupported, {n(succeeded), n(failed), n(notSupported), n(notConnected)}));
    else
        setText(formatString(str::BatchSummary, {n(succeeded), n(failed), n(notConnected)}));
}

BatchReport BatchSummary::reportOf(const Summary &s) const
{
    if (s.report)
        return *s.report;
    BatchReport report;
    report.resultOperation = resultOperationOf(s.command);
    report.column = DeviceColumn(resultColumn(s.command));
    for (const std::uint64_t device : s.reached)
        report.lines.push_back({device, BatchOutcome::Failed});
    for (const std::uint64_t device : s.passedOver)
        report.lines.push_back({device, BatchOutcome::NotConnected});
    return report;
}

void BatchSummary::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit textChanged(text);
}
