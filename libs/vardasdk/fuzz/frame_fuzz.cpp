// libFuzzer target: arbitrary bytes as a stream of frames from a device or a client. Built with
// src/frame.cpp only. Every frame the splitter accepts is also fed to each message decoder,
// which must reject or accept without reading past the payload.
#include "../src/frame.h"

#include <cstddef>
#include <cstdint>

using namespace vardasdk::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::size_t offset = 0;
    while (offset < size) {
        FrameView frame;
        std::size_t consumed = 0;
        const FrameStatus status = parseFrame(data + offset, size - offset, frame, consumed);
        if (status != FrameStatus::Ok)
            break;
        if (consumed < kHeaderSize || consumed > size - offset || frame.length > kMaxPayload)
            __builtin_trap();
        const std::uint8_t *p = frame.payload;
        const std::size_t n = frame.length;
        Nonce nonce;
        decodeNonce(p, n, nonce);
        LoginRequest login;
        if (decodeLoginRequest(p, n, login) && login.user.size() > kMaxUserLength)
            __builtin_trap();
        {
            Reader r(p, n);
            r.u16(); // reply status
            LoginReply reply;
            decodeLoginReply(r, reply);
        }
        {
            Reader r(p, n);
            DeviceConfig config;
            decodeDeviceConfig(r, config);
        }
        {
            Reader r(p, n);
            TimeValue time;
            if (decodeTime(r, time))
                time.valid();
        }
        {
            Reader r(p, n);
            AlarmOutRequest request;
            decodeAlarmOut(r, request);
        }
        {
            Reader r(p, n);
            WorkState state;
            if (decodeWorkState(r, state) && state.disks.size() > kDiskCount)
                __builtin_trap();
        }
        {
            Reader r(p, n);
            FormatStatus format;
            decodeFormatStatus(r, format);
        }
        {
            Reader r(p, n);
            AlarmEvent event;
            if (decodeAlarmEvent(r, event) && event.flags.size() > kMaxAlarmInputs)
                __builtin_trap();
        }
        offset += consumed;
    }
    return 0;
}
