/*
 * Turns the result values that commands leave in device entries into outcomes, and a report's
 * lines into counts. A value passes through resultOutcome and then batchOutcome; readAgain repeats
 * that path against the table to bring an earlier report up to date. Nothing here changes an entry
 * or the report it is called on.
 */
#include "operations/batch_request.h"

#include "operations/operation_ids.h"

#include <unordered_map>

namespace kestrel {

DeviceOutcome resultOutcome(int resultOperation, const ResultValue &result)
{
    // A result another command wrote, or none at all: this command has no answer to show here.
    if (result.operation == OpNone || result.operation != resultOperation)
        return DeviceOutcome::Failed;
    switch (result.kind) {
    case ResultKind::Succeeded:
        return DeviceOutcome::Succeeded;
    case ResultKind::NotSupported:
        return DeviceOutcome::NotSupported;
    // Running counts as Failed too, so a command still under way reads as failed until its final
    // result is written.
    case ResultKind::None:
    case ResultKind::Running:
    case ResultKind::Failed:
        break;
    }
    return DeviceOutcome::Failed;
}

// Never gives NotConnected, which a line must get from whoever passed the target over.
BatchOutcome batchOutcome(DeviceOutcome outcome)
{
    switch (outcome) {
    case DeviceOutcome::Succeeded:
        return BatchOutcome::Succeeded;
    case DeviceOutcome::NotSupported:
        return BatchOutcome::NotSupported;
    case DeviceOutcome::Failed:
        break;
    }
    return BatchOutcome::Failed;
}

BatchReport::Counts BatchReport::counts() const
{
    Counts c;
    for (const Line &line : lines) {
        switch (line.outcome) {
        case BatchOutcome::Succeeded:
            ++c.succeeded;
            break;
        case BatchOutcome::Failed:
            ++c.failed;
            break;
        case BatchOutcome::NotSupported:
            ++c.notSupported;
            break;
        case BatchOutcome::NotConnected:
            ++c.notConnected;
            break;
        }
    }
    return c;
}

// The pointer leads into lines, so it dies with the report or when lines reallocates.
const BatchReport::Line *BatchReport::lineOf(std::uint64_t entry) const
{
    for (const Line &line : lines)
        if (line.entry == entry)
            return &line;
    return nullptr;
}

BatchReport BatchReport::readAgain(const DeviceTable &table) const
{
    // Indexing by id first costs one pass over the table instead of one per line.
    std::unordered_map<std::uint64_t, const DeviceEntry *> entries;
    entries.reserve(table.count());
    for (const DeviceEntry &entry : table)
        entries.emplace(entry.id, &entry);
    BatchReport now;
    now.resultOperation = resultOperation;
    now.column = column;
    now.lines.reserve(lines.size());
    for (const Line &line : lines) {
        const auto it = entries.find(line.entry);
        if (it == entries.end())
            continue;
        // An unconnected target keeps its outcome, since a matching result in its entry would come
        // from some other run.
        Line read = line;
        if (line.outcome != BatchOutcome::NotConnected)
            read.outcome = batchOutcome(resultOutcome(resultOperation, it->second->result(column)));
        now.lines.push_back(read);
    }
    return now;
}

} // namespace kestrel
