#pragma once
// The core's end of vardasdk's process-wide callback: alarm flags go to the alarm inbox (under
// the table lock), a lost connection is posted to the user-interface thread. Both run on
// vardasdk's event thread. The view core registers it and clears it before it goes.

#include "operations/alarm_inbox.h"
#include "operations/core_messages.h"
#include "sdk/qz_device_data.h"

#include <cstdint>

namespace kestrel {

class SdkEventRelay final : public SdkEventSink {
public:
    SdkEventRelay(AlarmInbox &alarms, CoreServices &core);

    void sdkAlarmFlags(std::int32_t loginHandle, const std::uint8_t *flags) override;
    void sdkConnectionLost(std::int32_t loginHandle) override;

private:
    AlarmInbox &m_alarms;
    CoreServices &m_core;
};

} // namespace kestrel
