// libFuzzer target over discovery: the first byte picks the request decoder, the reply decoder
// or the search's duplicate key (descriptionIdentity), the rest is the datagram or the text.
// Built by fuzz/ only.

#include "search.h"
#include "wire.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace w = pelt::wire;

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void request(w::ByteView in)
{
    w::DiscoveryRequest value;
    value.searchId = 0xA5A5A5A5u;
    if (w::decodeDiscoveryRequest(in, value) != w::DecodeError::None) {
        require(value.searchId == 0xA5A5A5A5u);
        return;
    }
    // Every byte but the two reserved ones (6 and 7, not checked on receipt) comes back.
    const w::Bytes encoded = w::encodeDiscoveryRequest(value);
    require(encoded.size() == in.size() && encoded.size() == w::kDiscoveryRequestSize);
    for (std::size_t i = 0; i < encoded.size(); ++i)
        require(i == 6 || i == 7 || encoded[i] == in[i]);
}

void reply(w::ByteView in)
{
    w::DiscoveryReply value;
    if (w::decodeDiscoveryReply(in, value) != w::DecodeError::None)
        return;
    require(value.description.size() <= w::kMaxDescription);
    const w::Bytes encoded = w::encodeDiscoveryReply(value);
    require(encoded.size() == in.size() && std::equal(encoded.begin(), encoded.end(), in.begin()));
}

void identity(const std::string &text)
{
    static constexpr std::string_view kTimeKey = "DEVICE-TIME:";
    const std::string id = pelt::descriptionIdentity(text);
    require(id.size() <= text.size());
    require(pelt::descriptionIdentity(id) == id);
    const std::size_t at = text.find(kTimeKey);
    if (at == std::string::npos) {
        require(id == text);
        return;
    }
    // Another time value leaves the identity as it is; the text around it is kept whole.
    const std::size_t valueStart = at + kTimeKey.size();
    const std::size_t next = text.find("DEVICE-", valueStart);
    const std::string rest = next == std::string::npos ? std::string() : text.substr(next);
    require(id == text.substr(0, valueStart) + rest);
    require(pelt::descriptionIdentity(text.substr(0, valueStart) + "2031-12-31 23:59:59" + rest) == id);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const w::ByteView in(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: request(in); break;
    case 1: reply(in); break;
    case 2: identity(std::string(reinterpret_cast<const char *>(in.data()), in.size())); break;
    }
    return 0;
}
