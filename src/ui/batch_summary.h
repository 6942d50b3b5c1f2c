#pragma once
// The outcome of the last command on the devices still listed, as the status bar shows it:
// "成功 …，失败 …，未连接 …" after a batch command or an address change (with "不支持 …" when some
// device does not support the command), "已连接 …，未连接 …" after a connect, or empty. Which
// devices the command reaches is noted before it runs; what each came to is read from the
// entries (their outcomes), counted again whenever rows or their result cells change.

#include "operations/batch_request.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class DeviceListModel;
class RowSelection;

namespace kestrel {
class ViewCore;
}

class BatchSummary : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(BatchSummary)

public:
    BatchSummary(DeviceListModel *model, const RowSelection &selection, QObject *parent);

    void setCore(kestrel::ViewCore *core) { m_core = core; }
    /// The summary; empty while a command runs or none is left.
    const QString &text() const { return m_text; }
    /// Whether command `id` is summed up.
    static bool summarises(int id);
    /// How many devices command `id` changes or removes (-1: it asks nothing about devices).
    int devicesReached(int id) const;

    /// Command `id` is about to run: which devices it reaches, noted now.
    void begin(int id);
    /// The command has returned.
    void end();
    /// The rows it described make way for others (a refresh).
    void forget();
    /// The column whose cells the summary reads (a connect: the state), or -1.
    int watchedColumn() const;
    /// Cells of the watched column were written in rows first..last.
    void noteWrittenRows(int firstRow, int lastRow);
    /// Such cells were written: the summary is counted again once control returns.
    void resultsWritten();
    /// Rows may have gone (a delete, a refresh): the summary counts those still listed.
    void rowsMayHaveGone();
    /// The core's busy state may have changed: a format the command started may have ended.
    void commandStatesChanged();

signals:
    void textChanged(const QString &text);

private:
    void mayBeStale();
    void show();
    void setText(const QString &text);

    /// The last command the status bar sums up: the devices it reached and those it passed over,
    /// counted again, as the list shows them, whenever rows or their result cells change.
    struct Summary {
        int command = 0;             ///< 0: nothing to sum up
        bool running = false;        ///< the command runs; nothing is shown meanwhile
        bool awaitingFormat = false; ///< the command returned; a format it started still runs
        std::vector<std::uint64_t> reached;    ///< entries it ran on (a connect: tried)
        std::vector<std::uint64_t> passedOver; ///< selected entries not connected
        std::vector<int> reachedRows;          ///< while it runs: the rows of `reached`
        std::vector<char> written;             ///< while it runs, per row: result cell written
        /// What the dispatcher reported of a batch command; the outcomes are read again from
        /// the entries each time the summary is counted.
        std::optional<kestrel::BatchReport> report;
    };
    /// The summed-up command's report: the dispatcher's, or (an address change, a command
    /// declined before it reached a device) one made of the entries noted before it ran.
    kestrel::BatchReport reportOf(const Summary &summary) const;

    DeviceListModel *m_model;
    const RowSelection &m_selection;
    kestrel::ViewCore *m_core = nullptr;
    Summary m_summary;
    Summary m_summaryBefore; ///< while a command runs: the summary it replaced
    bool m_queued = false;
    QString m_text;
};
