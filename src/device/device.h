#pragma once
// What every device family offers the rest of the tool: whether a device is logged in and why
// not, ending its session and timers, and the batch commands with what the family can do. The
// families implement it (sdk/, netprotocol/); the operations reach a device through it and ask
// it what it supports instead of asking which family it is.
//
// Threads: every call on the user-interface thread unless a family says otherwise.

#include "platform/login_failure.h"

#include <cstdint>

namespace kestrel {

class Device {
public:
    virtual ~Device();

    // What the device can do. A command it cannot do is passed over with "not supported".
    /// It has alarm outputs that SetAlarmOut switches.
    virtual bool hasAlarmOutputs() const = 0;
    /// It reports the state of its storage (GetDiskState) and can format it.
    virtual bool hasStorage() const = 0;

    // Connection.
    /// A session is open and has not been reported lost.
    virtual bool isLoggedIn() const = 0;
    /// Why the last login failed; None after a successful one or before the first.
    virtual LoginFailure loginFailure() const = 0;
    /// Ends the device's reconnect or relogin timer (waiting for a running tick), then its
    /// session: afterwards nothing of this device calls back into the tool.
    virtual void Close() = 0;

    // Batch commands; each returns whether the device did it (false when not logged in).
    virtual bool SyncTime() = 0;
    virtual bool RestoreFactory() = 0;
    virtual bool SetTalk(bool on) = 0;
    /// Switches every alarm output; false when the device has none (hasAlarmOutputs).
    virtual bool SetAlarmOut(bool on) = 0;
    /// The state of the first storage: 0 ready (sizes in MB filled in), 1 disk error, 2 file
    /// system error, 3 no card; -1 when it could not be read or the device has none.
    virtual int GetDiskState(std::int32_t &capacityMb, std::int32_t &freeMb) = 0;

protected:
    Device() = default;
    Device(const Device &) = default;
    Device &operator=(const Device &) = default;
};

} // namespace kestrel
