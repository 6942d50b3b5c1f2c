#pragma once
// Devices without a library or a socket, for tests of the operations above the families.

#include "fake_screen.h"
#include "operations/core_messages.h"
#include "sdk/qz_device_data.h"

#include <memory>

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

/// One fake device of listFakeSdkDevices: how it answers and its login handle (0: not logged in).
struct FakeScript {
    bool answers;
    std::int32_t handle;
};

/// Lists one FakeSdkDevice per script line (MACs 0A:BC:00:00:00:01 up, addresses 192.168.1.1 up,
/// so the rows keep this order), runs the intake and a status refresh: the ones with a handle
/// show "connected".
inline std::vector<FakeSdkDevice *> listFakeSdkDevices(ViewHarness &h, std::initializer_list<FakeScript> script)
{
    std::vector<FakeSdkDevice *> devices;
    std::uint8_t i = 0;
    for (const FakeScript &line : script) {
        SdkReply r;
        r.mac = MacAddress{0x0A, 0xBC, 0, 0, 0, static_cast<std::uint8_t>(i + 1)};
        r.ip = 0xC0A80101u + i;
        auto device = std::make_unique<FakeSdkDevice>(line.answers, line.handle);
        device->m_reply = deviceReply(r);
        devices.push_back(device.get());
        h.core.table().Append(std::move(device));
        ++i;
    }
    h.core.post(SearchDone{});
    h.screen.pump();
    h.core.rows().RefreshStatusColumns();
    return devices;
}

} // namespace kestrel::test
