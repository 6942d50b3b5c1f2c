// The address change over a fake transport: the new addresses checked against the listed devices
// before anything is sent (addresses in use, the subnet's end, the gateway), and the credentials
// each device's command carries.

#include "operations/address_change.h"

#include "fake_screen.h"
#include "scripted_transport.h"
#include "codec/packet_codec.h"
#include "operations/credential_store.h"
#include "platform/timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

MacAddress mac(std::uint8_t last)
{
    return {0x0A, 0xBC, 0, 0, 0, last};
}

constexpr std::uint32_t kNet = 0xC6120100u; // 198.18.1.0

/// Datagrams as hex text: a mismatch then shows readably.
std::vector<std::string> hex(const std::vector<QByteArray> &datagrams)
{
    std::vector<std::string> out;
    for (const QByteArray &d : datagrams)
        out.push_back(d.toHex().toStdString());
    return out;
}

struct AddressChangeFixture : ::testing::Test {
    void SetUp() override
    {
        saved = timing();
        timing().quietWait = 10ms;
        timing().quietCount = 3;
        timing().addressChangeExtra = 10ms;
        h.core.cycle().useTransport(std::make_unique<ScriptedTransport>(net));
        h.screen.password = QStringLiteral("135790");
    }
    void TearDown() override { timing() = saved; }

    /// First-family devices with MACs ending 1, 2, ... at these last octets of 198.18.1.x, listed
    /// (rows in address order).
    void list(const std::vector<std::uint32_t> &lastOctets)
    {
        std::uint8_t n = 0;
        for (std::uint32_t last : lastOctets) {
            SdkReply r;
            r.mac = mac(++n);
            r.ip = kNet | last;
            h.core.table().Append(SdkDevicePtr(makeSdkDevice(r)));
        }
        h.core.post(SearchDone{});
        h.screen.pump();
        ASSERT_EQ(h.screen.listRowCount(), int(lastOctets.size()));
    }

    static QByteArray command(std::uint8_t macLast, std::uint32_t last, const char *password,
                              std::uint32_t gateway = 0)
    {
        AddressChangeRequest request;
        request.mac = mac(macLast);
        request.address = kNet | last;
        request.mask = 0xFFFFFF00u;
        request.gateway = gateway;
        request.user = "admin";
        request.password = password;
        return buildAddressChangeCommand(request);
    }

    ProtocolTiming saved;
    ScriptedTransport::Script net; // outlives the harness, whose cycle sends through it
    ViewHarness h;
};

} // namespace

// A new address that a listed device outside the selection uses is named, with that device, in
// a question whose default is Cancel. Cancelled: nothing is sent. Agreed: the sequence passes
// over every such address and goes on with the next free one.
TEST_F(AddressChangeFixture, AddressesInUseAreNamedAndPassedOverOnlyWhenAgreed)
{
    list({10, 11, 30, 31});
    h.screen.select(0);
    h.screen.select(1);
    h.screen.configIp = kNet | 29;

    h.core.onCommand(ID_MODIFY_IP); // no answer given: the default, Cancel
    ASSERT_EQ(h.screen.boxes.size(), 1u);
    EXPECT_TRUE(h.screen.boxes[0].question);
    EXPECT_EQ(h.screen.boxes[0].defaultButton, DefaultButton::Negative);
    EXPECT_EQ(h.screen.boxes[0].text,
              QStringLiteral("以下地址已被列表中的其他设备使用：198.18.1.30（0A:BC:00:00:00:03）、"
                             "198.18.1.31（0A:BC:00:00:00:04）\n是否跳过这些地址，由后面的地址依次分配？"));
    EXPECT_EQ(net.opens, 0) << "cancelled before anything was sent";
    EXPECT_TRUE(net.sent.empty());

    h.screen.answers.push_back(Answer::Ok);
    h.core.onCommand(ID_MODIFY_IP);
    EXPECT_EQ(h.screen.boxes.size(), 2u);
    EXPECT_EQ(hex(net.sent), hex({command(1, 29, "135790"), command(2, 32, "135790")}));
}

// A sequence that runs out before the last selected device, or that would hand the gateway to a
// device, is refused with a message that says so, and nothing is sent.
TEST_F(AddressChangeFixture, ShortfallAndGatewayAmongTheAddressesAreRefused)
{
    const struct {
        const char *name;
        std::uint32_t start;
        std::uint32_t gateway;
        std::vector<int> rows;
        QString message;
    } cases[] = {
        {"past_254", 253, 0, {0, 1, 2},
         QStringLiteral("IP地址不够分配：选中了3台设备，从起始地址到子网末尾只能分配2个地址")},
        {"skipping_runs_short", 251, 0, {0, 1, 2, 3},
         QStringLiteral("IP地址不够分配：选中了4台设备，从起始地址到子网末尾只能分配3个地址\n"
                        "以下地址已被列表中的其他设备使用：198.18.1.252（0A:BC:00:00:00:05）")},
        {"gateway_handed_out", 10, kNet | 11, {0, 1},
         QStringLiteral("网关198.18.1.11也在要分配的地址之中：请更换网关或起始地址")},
    };
    list({10, 11, 30, 31, 252});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        h.screen.clearSelection();
        for (int row : c.rows)
            h.screen.select(row);
        h.screen.boxes.clear();
        h.screen.answers.assign({Answer::Ok, Answer::Ok}); // whatever were asked, it is refused
        h.screen.configIp = kNet | c.start;
        h.screen.gateway = c.gateway;
        h.core.onCommand(ID_MODIFY_IP);
        ASSERT_EQ(h.screen.boxes.size(), 1u);
        EXPECT_FALSE(h.screen.boxes[0].question);
        EXPECT_EQ(h.screen.boxes[0].text, c.message);
        EXPECT_EQ(net.opens, 0);
        EXPECT_TRUE(net.sent.empty());
        for (int row = 0; row < h.screen.listRowCount(); ++row)
            EXPECT_TRUE(h.screen.listText(row, ColStatus).isEmpty()) << row;
    }
}

// A device whose login was kept for it is told with that login; the others with the panel's.
TEST_F(AddressChangeFixture, EachDeviceIsToldWithTheLoginKeptForIt)
{
    MemoryCredentialStore store;
    h.core.connections().setCredentialStore(&store);
    list({10, 11, 12});
    ASSERT_TRUE(store.keep(credentialKey(h.screen.listText(1, ColMac)), {QStringLiteral("admin"), QStringLiteral("own-pw")})
                    ->succeeded);
    h.screen.listSelectAll();
    h.screen.configIp = kNet | 40;
    h.core.onCommand(ID_MODIFY_IP);
    EXPECT_EQ(hex(net.sent), hex({command(1, 40, "135790"), command(2, 41, "own-pw"), command(3, 42, "135790")}));
    h.core.connections().setCredentialStore(nullptr);
}
