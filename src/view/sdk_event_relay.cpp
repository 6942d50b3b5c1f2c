/*
 * Forwards vardasdk's events without state of its own: alarm flags are delivered within the call,
 * a lost connection is only queued.
 */
#include "view/sdk_event_relay.h"

namespace kestrel {

SdkEventRelay::SdkEventRelay(AlarmInbox &alarms, CoreServices &core)
    : m_alarms(alarms)
    , m_core(core)
{
}

void SdkEventRelay::sdkAlarmFlags(std::int32_t loginHandle, const std::uint8_t *flags)
{
    m_alarms.deliver(loginHandle, flags);
}

void SdkEventRelay::sdkConnectionLost(std::int32_t loginHandle)
{
    m_core.post(SdkConnectionLost{loginHandle});
}

} // namespace kestrel
