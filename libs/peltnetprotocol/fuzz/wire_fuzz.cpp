// libFuzzer target over the session side of the wire codec: the first byte picks a decoder, the
// rest is its input. Whatever a decoder accepts must encode back to the very same bytes, and a
// scanned frame must match what encodeFrame makes of its header and payload. Built by fuzz/ only.

#include "wire.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace w = pelt::wire;

namespace {

// Traps instead of using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// sees a failure as a crash.
void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Sizes are compared first because std::equal reads as many bytes from input as encoded has.
bool same(const w::Bytes &encoded, w::ByteView input)
{
    return encoded.size() == input.size() && std::equal(encoded.begin(), encoded.end(), input.begin());
}

void scan(w::ByteView in)
{
    w::FrameHeader header;
    header.type = 0xEE; // must stay untouched unless the header is whole and valid
    // A marker that no outcome below accepts, so scanFrame has to set error whatever it returns.
    w::DecodeError error = w::DecodeError::BadValue;
    switch (w::scanFrame(in, header, error)) {
    case w::FrameScan::Complete: {
        require(error == w::DecodeError::None);
        require(w::isKnownType(header.type) && header.length <= w::kMaxPayload);
        const std::size_t size = w::kFrameHeaderSize + header.length;
        // Has to come before subspan() and first(), which need that many bytes to be there.
        require(in.size() >= size);
        const w::Bytes frame = w::encodeFrame(header.type, header.status, header.seq, in.subspan(w::kFrameHeaderSize, header.length));
        // Compares just the first frame, as more bytes may follow it in the input.
        require(same(frame, in.first(size)));
        break;
    }
    case w::FrameScan::NeedMore:
        require(error == w::DecodeError::None);
        // A whole header must already be filled in, with the payload still short: length 10 with 4
        // bytes after the header, say. Without a whole header the marker type must remain.
        if (in.size() >= w::kFrameHeaderSize)
            require(in.size() - w::kFrameHeaderSize < header.length);
        else
            require(header.type == 0xEE);
        break;
    case w::FrameScan::Malformed:
        require(error == w::DecodeError::BadMagic || error == w::DecodeError::BadKind ||
                error == w::DecodeError::TooLong);
        require(header.type == 0xEE);
        break;
    }
}

// Rejected input ends the check. Accepted input must encode back exactly, so a decoder can't
// ignore stray bytes or take two spellings of one value.
template <typename Value, typename Decode, typename Encode>
void roundTrip(w::ByteView in, Decode decode, Encode encode)
{
    Value value{};
    if (decode(in, value) == w::DecodeError::None)
        require(same(encode(value), in));
}

void text(w::ByteView in)
{
    const std::string_view s(reinterpret_cast<const char *>(in.data()), in.size());
    if (const auto ip = w::parseIpv4(s)) {
        const std::string formatted = w::formatIpv4(*ip);
        require(w::parseIpv4(formatted) == ip);
        // An address may get shorter when formatted but never longer, whereas a MAC below must
        // keep its length.
        require(formatted.size() <= s.size());
    }
    if (const auto mac = w::parseMac(s)) {
        const std::string formatted = w::formatMac(*mac);
        require(formatted.size() == s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Expected output for each character: 'b' becomes 'B', '-' becomes ':' and others stay
            // the same.
            const char c = (s[i] >= 'a' && s[i] <= 'f') ? static_cast<char>(s[i] - 'a' + 'A') : s[i];
            require(formatted[i] == (c == '-' ? ':' : c));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Without a first byte there is no selector to read.
    if (size == 0)
        return 0;
    const w::ByteView in(data + 1, size - 1);
    // The remainder gives every byte value a case, so 9 scans frames just as 0 does.
    switch (data[0] % 9) {
    case 0: scan(in); break;
    case 1: roundTrip<w::LoginStart>(in, w::decodeLoginStart, w::encodeLoginStart); break;
    case 2: roundTrip<w::Nonce>(in, w::decodeChallenge, w::encodeChallenge); break;
    case 3: roundTrip<w::Proof>(in, w::decodeProof, w::encodeProof); break;
    case 4: roundTrip<w::NetConfig>(in, w::decodeNetConfig, w::encodeNetConfig); break;
    case 5: roundTrip<w::NetConfigChange>(in, w::decodeNetConfigChange, w::encodeNetConfigChange); break;
    case 6: roundTrip<std::uint32_t>(in, w::decodeSetTime, w::encodeSetTime); break;
    case 7: roundTrip<w::TalkSwitch>(in, w::decodeTalk, w::encodeTalk); break;
    case 8:
        roundTrip<w::Event>(in, w::decodeEvent, w::encodeEvent);
        text(in);
        break;
    }
    return 0;
}
