#pragma once
// Devices without a library or a socket, for tests of the operations above the families.

#include "sdk/qz_device_data.h"

#include <string>
#include <vector>

namespace kestrel::test {

/// A first-family device logged in with `handle` (0: not logged in) whose batch commands answer
/// `answers` and record each call by name. Set m_lLoginHandle to 0 before the harness goes, so
/// that it logs nothing out.
class FakeSdkDevice final : public CQZDeviceData {
public:
    FakeSdkDevice(bool answers, std::int32_t handle) : m_answers(answers) { m_lLoginHandle = handle; }

    bool SyncTime() override { return record("time"); }
    bool RestoreFactory() override { return record("restore"); }
    bool SetAlarmOut(bool on) override { return record(on ? "alarm-on" : "alarm-off"); }
    bool SetTalk(bool on) override { return record(on ? "talk-on" : "talk-off"); }
    int GetDiskState(std::int32_t &capacityMb, std::int32_t &freeMb) override
    {
        record("disk");
        capacityMb = 1000;
        freeMb = 250;
        return m_answers ? 0 : 2;
    }
    std::vector<std::string> calls;

private:
    bool record(const char *call)
    {
        calls.emplace_back(call);
        return m_answers;
    }
    bool m_answers;
};

} // namespace kestrel::test
