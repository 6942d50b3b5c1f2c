// The exported C interface: argument checks and record layout, then the Client does the work.
// vardasdk.h comes first, inside the visibility push, so exactly its functions are exported.
#pragma GCC visibility push(default)
#include "vardasdk.h"
#pragma GCC visibility pop

#include "client.h"
#include "records.h"

using vardasdk::Client;
namespace wire = vardasdk::wire;

namespace {

int32_t loginErrorCode(vardasdk::LoginOutcome outcome)
{
    using vardasdk::LoginOutcome;
    switch (outcome) {
    case LoginOutcome::Ok:
        return QZ_LOGIN_OK;
    case LoginOutcome::BadArgument:
        return QZ_LOGIN_E_ARGUMENT;
    case LoginOutcome::Unreachable:
        return QZ_LOGIN_E_UNREACHABLE;
    case LoginOutcome::Timeout:
        return QZ_LOGIN_E_TIMEOUT;
    case LoginOutcome::Denied:
        return QZ_LOGIN_E_DENIED;
    case LoginOutcome::Refused:
        return QZ_LOGIN_E_REFUSED;
    case LoginOutcome::ProtocolError:
        return QZ_LOGIN_E_PROTOCOL;
    }
    return QZ_LOGIN_E_PROTOCOL;
}

} // namespace

extern "C" {

int32_t QZ_SDVR_Init(void)
{
    return Client::instance().init() ? 1 : 0;
}

int32_t QZ_SDVR_Cleanup(void)
{
    Client::instance().cleanup();
    return 1;
}

int32_t QZ_SDVR_SetDVRMessCallBack_EX_Nvs(QZ_SDVR_MessageCallback callback)
{
    Client::instance().setCallback(callback);
    return 1;
}

int32_t QZ_SDVR_Login_Ex_Nvs(const char *address, uint16_t port, const char *user, const char *password,
                             void *deviceInfo)
{
    return Client::instance().login(address, port, user, password, static_cast<uint8_t *>(deviceInfo));
}

int32_t QZ_SDVR_GetLastLoginError(void)
{
    return loginErrorCode(Client::lastLoginOutcome());
}

int32_t QZ_SDVR_Login_Many(QZ_LOGIN_REQUEST *requests, uint32_t count)
{
    if (!requests || count == 0)
        return 0;
    const std::vector<vardasdk::LoginOutcome> outcomes = Client::instance().loginMany(requests, count);
    int32_t made = 0;
    for (uint32_t i = 0; i < count; ++i) {
        requests[i].error = loginErrorCode(outcomes[i]);
        made += requests[i].handle > 0 ? 1 : 0;
    }
    return made;
}

int32_t QZ_SDVR_Logout(int32_t loginHandle)
{
    return Client::instance().logout(loginHandle) ? 1 : 0;
}

int32_t QZ_SDVR_GetDVRConfig(int32_t loginHandle, uint32_t command, int32_t /*channel*/, void *buffer,
                             uint32_t bufferSize, uint32_t *returnedSize, int32_t /*reserved*/)
{
    if (!buffer)
        return 0;
    auto *out = static_cast<uint8_t *>(buffer);
    if (command == CFG_DEVICE_CONFIG) {
        if (bufferSize < QZ_DEVICE_CONFIG_SIZE)
            return 0;
        const auto body = Client::instance().call(loginHandle, wire::MsgType::GetConfig);
        wire::DeviceConfig config;
        if (!body)
            return 0;
        wire::Reader reader(body->data(), body->size());
        if (!wire::decodeDeviceConfig(reader, config))
            return 0;
        vardasdk::records::fillDeviceConfig(out, config);
        if (returnedSize)
            *returnedSize = QZ_DEVICE_CONFIG_SIZE;
        return 1;
    }
    if (command == CFG_DEVICE_TIME) {
        if (bufferSize < QZ_TIME_CONFIG_SIZE)
            return 0;
        const auto body = Client::instance().call(loginHandle, wire::MsgType::GetTime);
        wire::TimeValue time;
        if (!body)
            return 0;
        wire::Reader reader(body->data(), body->size());
        if (!wire::decodeTime(reader, time))
            return 0;
        vardasdk::records::fillTime(out, time);
        if (returnedSize)
            *returnedSize = QZ_TIME_CONFIG_SIZE;
        return 1;
    }
    return 0;
}

int32_t QZ_SDVR_SetDVRConfig(int32_t loginHandle, uint32_t command, int32_t /*channel*/, const void *buffer,
                             uint32_t bufferSize)
{
    if (command != CFG_DEVICE_TIME || !buffer || bufferSize < QZ_TIME_CONFIG_SIZE)
        return 0;
    const wire::TimeValue time = vardasdk::records::readTime(static_cast<const uint8_t *>(buffer));
    if (!time.valid())
        return 0;
    return Client::instance().call(loginHandle, wire::MsgType::SetTime, wire::encodeTime(time)) ? 1 : 0;
}

int32_t QZ_SDVR_SetConnectTime(uint32_t waitMs, uint32_t tries)
{
    return Client::instance().setConnectTime(waitMs, tries) ? 1 : 0;
}

int32_t QZ_SDVR_RestoreConfig(int32_t loginHandle)
{
    return Client::instance().call(loginHandle, wire::MsgType::Restore) ? 1 : 0;
}

int32_t QZ_SDVR_SetAlarmOut(int32_t loginHandle, int32_t output, int32_t on)
{
    if (output < 0)
        return 0;
    wire::AlarmOutRequest request;
    request.output = static_cast<uint32_t>(output);
    request.on = on ? 1 : 0;
    return Client::instance().call(loginHandle, wire::MsgType::SetAlarmOut, wire::encodeAlarmOut(request)) ? 1 : 0;
}

int32_t QZ_SDVR_SetVoiceEncode(int32_t loginHandle, int32_t encode)
{
    if (encode < 0)
        return 0;
    return Client::instance().call(loginHandle, wire::MsgType::SetVoiceEncode,
                                   wire::encodeU32(static_cast<uint32_t>(encode)))
               ? 1
               : 0;
}

int32_t QZ_SDVR_StartVoiceCom(int32_t loginHandle, void * /*dataCallback*/, void * /*user*/)
{
    return Client::instance().startTalk(loginHandle);
}

int32_t QZ_SDVR_SetVoiceComClientVolume(int32_t talkHandle, uint32_t volume)
{
    return Client::instance().setTalkVolume(talkHandle, volume) ? 1 : 0;
}

int32_t QZ_SDVR_StopVoiceCom(int32_t talkHandle)
{
    return Client::instance().stopTalk(talkHandle) ? 1 : 0;
}

int32_t QZ_SDVR_GetDVRWorkState_Nvs(int32_t loginHandle, void *workState)
{
    if (!workState)
        return 0;
    const auto body = Client::instance().call(loginHandle, wire::MsgType::GetWorkState);
    if (!body)
        return 0;
    wire::Reader reader(body->data(), body->size());
    wire::WorkState state;
    if (!wire::decodeWorkState(reader, state))
        return 0;
    vardasdk::records::fillWorkState(static_cast<uint8_t *>(workState), state);
    return 1;
}

int32_t QZ_SDVR_FormatDisk(int32_t loginHandle, int32_t disk)
{
    if (disk < 0)
        return -1;
    return Client::instance().startFormat(loginHandle, static_cast<uint32_t>(disk));
}

int32_t QZ_SDVR_GetFormatProgress(int32_t formatHandle, int32_t *current, int32_t *percent, int32_t *status)
{
    const auto progress = Client::instance().formatProgress(formatHandle);
    if (!progress)
        return 0;
    if (current)
        *current = static_cast<int32_t>(progress->disk);
    if (percent)
        *percent = static_cast<int32_t>(progress->percent);
    if (status)
        *status = static_cast<int32_t>(progress->status);
    return 1;
}

int32_t QZ_SDVR_CloseFormatHandle(int32_t formatHandle)
{
    return Client::instance().closeFormat(formatHandle) ? 1 : 0;
}

} // extern "C"
