#pragma once
// One batch command as the dispatcher runs it on a device: the operation its result names, the
// column it writes, its result texts, what a device needs for it, the call it makes on Device
// and the question it needs before it runs. The values come from the table of batch commands
// (view/batch_commands.cpp); nothing here knows a command by name.

#include "device/device.h"
#include "operations/screen.h"
#include "registry/columns.h"

#include <cstddef>

namespace kestrel {

/// Commands that do more than one call per device keep their own path in the dispatcher.
enum class BatchHook {
    None,      ///< `call` on each device, its result in the result column
    DiskState, ///< reads the SD card's state into the disk column (a device without storage:
               ///< not supported, with the read failure text)
    Format,    ///< starts a format, then followed by FormatProgress
    Dhcp,      ///< DhcpSwitch: one broadcast cycle for the first family's rows of the run
};

/// The question asked before the command runs: it erases something. Cancel is its default.
struct BatchQuestion {
    int text = 0;                              ///< string id; 0: nothing is asked
    MessageIcon icon = MessageIcon::Question;
    bool namesCount = false;                   ///< the text names the devices it runs on (%d), and
                                               ///< nothing is asked when there are none
    bool asked() const { return text != 0; }
    /// Whether it is asked before a run on `devices` connected devices.
    bool neededFor(std::size_t devices) const { return asked() && !(namesCount && devices == 0); }
};

struct BatchAction {
    int operation = 0;                  ///< BatchOperation (operations/operation_ids.h)
    /// The operation its results are written as (a DHCP switch's: OpDhcpSwitch, on or off).
    int resultOperation = 0;
    DeviceColumn column = ColStatus;    ///< where its result goes
    bool on = true;                     ///< the call's parameter: switch on, or off
    int okText = 0;                     ///< string ids of its results
    int failText = 0;
    int notSupportedText = 0;
    /// What a device must offer for the command; null when every device can do it. A device
    /// without it is passed over with `notSupportedText`.
    bool (*supported)(const Device &) = nullptr;
    /// The call on the device; whether it did it. Null for a hooked command.
    bool (*call)(Device &, bool on) = nullptr;
    BatchHook hook = BatchHook::None;
    BatchQuestion question;
};

} // namespace kestrel
