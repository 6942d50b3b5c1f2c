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
    kestrel::DeviceStorage *storage() const override { return &m_storage; }
    std::vector<std::string> calls;

private:
    bool record(const char *call)
    {
        calls.emplace_back(call);
        return m_answers;
    }
    /// Answers the state read (and records it); formats nothing.
    class Storage final : public kestrel::DeviceStorage {
    public:
        explicit Storage(FakeSdkDevice &device) : m_device(device) {}
        int GetDiskState(std::int32_t &capacityMb, std::int32_t &freeMb) override
        {
            m_device.record("disk");
            capacityMb = 1000;
            freeMb = 250;
            return m_device.m_answers ? 0 : 2;
        }
        bool StartFormat() override { return false; }
        bool formatRunning() const override { return false; }
        bool PollFormat(std::int32_t &, std::int32_t &) override { return false; }
        void CloseFormat() override {}

    private:
        FakeSdkDevice &m_device;
    };

    bool m_answers;
    mutable Storage m_storage{*this};
};

} // namespace kestrel::test
