#pragma once
// A batch command as a value: which command, on which entries, with which login for the commands
// that carry one, and whether the operator confirmed it. The window and kestrel-cli build it
// (asking first where the command erases something) and hand it to the dispatcher, which asks
// nothing. The dispatcher answers with a BatchReport: each target's outcome and the counts.

#include "operations/batch_action.h"
#include "operations/credential_store.h"
#include "registry/device_table.h"

#include <cstdint>
#include <vector>

namespace kestrel {

struct BatchRequest {
    const BatchAction *action = nullptr;
    /// The chosen entries, in table order. Those not connected when it runs are passed over.
    std::vector<DeviceEntry *> targets;
    /// The panel's login: what a command that carries credentials (the DHCP switch) signs with
    /// for a device that has no login of its own.
    DeviceCredentials panel;
    /// The operator agreed to the action's question (or the command line's --yes was given).
    /// A request that needs it and lacks it runs on nothing.
    bool confirmed = false;
};

/// How a command ended on one device.
enum class DeviceOutcome { Succeeded, Failed, NotSupported };

/// The outcome that result value `result` stands for, for a command whose results are written
/// as `resultOperation`: a result another command wrote, or none, is a failure.
DeviceOutcome resultOutcome(int resultOperation, const ResultValue &result);

/// How a batch command ended on one of its targets.
enum class BatchOutcome { Succeeded, Failed, NotSupported, NotConnected };

/// The outcome of a target that was reached.
BatchOutcome batchOutcome(DeviceOutcome outcome);

struct BatchReport {
    struct Line {
        std::uint64_t entry = 0; ///< DeviceEntry::id
        BatchOutcome outcome = BatchOutcome::Failed;
    };
    struct Counts {
        int succeeded = 0;
        int failed = 0;
        int notSupported = 0;
        int notConnected = 0;
        int total() const { return succeeded + failed + notSupported + notConnected; }
        bool operator==(const Counts &) const = default;
    };

    int resultOperation = 0;         ///< the operation its results are written as
    DeviceColumn column = ColStatus; ///< the column they are written in
    std::vector<Line> lines;         ///< one per target, in the request's order

    Counts counts() const;
    /// The outcome of `entry`'s line; nullptr when it was no target.
    const Line *lineOf(std::uint64_t entry) const;
    /// The report as the entries of `table` say now: outcomes that came after the command
    /// returned (a format's end, the answers to a DHCP switch) are read from their result
    /// values. Targets no longer in the table are left out.
    BatchReport readAgain(const DeviceTable &table) const;
};

} // namespace kestrel
