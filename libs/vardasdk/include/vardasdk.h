/* vardasdk: C interface of the first device family's SDK.
 *
 * Conventions, once for every function:
 *  - Handles (login, talk, format) are 32-bit signed and valid when > 0. They are unique within
 *    one process run and never reused.
 *  - A status result means success when it is nonzero. Failed handle results are -1.
 *  - Nothing but SetConnectTime and SetDVRMessCallBack_EX_Nvs works before Init or after Cleanup.
 *  - Texts are narrow, NUL-terminated, in the system's 8-bit code page.
 *  - Every call is synchronous and safe to call from any thread.
 *  - The message callback is called on the library's own event thread, never from inside an API
 *    call of the caller's thread. It must not call back into the library, and should return
 *    quickly: all connections wait while it runs, and Logout waits for a running call of it.
 *  - Calls wait at most the connect wait (SetConnectTime) for the device's answer.
 * The device-side protocol is documented in docs/vardasdk-protocol.md.
 */
#ifndef VARDASDK_H
#define VARDASDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QZ_DEVICE_INFO_SIZE 4182
#define QZ_DEVICE_CONFIG_SIZE 176
#define QZ_WORK_STATE_SIZE 19144
#define QZ_TIME_CONFIG_SIZE 24

/* GetDVRConfig / SetDVRConfig commands. */
#define CFG_DEVICE_CONFIG 100
#define CFG_DEVICE_TIME 119

/* Message callback event codes. */
#define SDK_EVENT_ALARM 0x1100        /* buffer: >= 528 bytes, byte i = alarm input i+1 flag */
#define SDK_EVENT_DISCONNECTED 0x1200 /* the login's connection is lost; buffer null, length 0 */
#define SDK_ALARM_BUFFER_SIZE 528

/* Offsets read by the application. */
#define QZ_DEVICE_INFO_ALARM_INPUTS 48   /* uint8: number of alarm inputs */
#define QZ_DEVICE_CONFIG_VERSION1 92     /* 16 bytes, NUL-terminated */
#define QZ_DEVICE_CONFIG_VERSION2 108    /* NUL-terminated, up to offset 160 */
#define QZ_DEVICE_CONFIG_ALARM_OUTPUTS 161 /* uint8: number of alarm outputs */
#define QZ_WORK_STATE_DISKS 4            /* 16 entries of {capacity MB, free MB, state} uint32 LE */
#define QZ_WORK_STATE_DISK_COUNT 16

/* Called with: event code, login handle, buffer, buffer length in bytes. Returns 1. */
typedef int32_t (*QZ_SDVR_MessageCallback)(int32_t eventCode, int32_t loginHandle, const char *buffer,
                                           uint32_t length);

int32_t QZ_SDVR_Init(void);
int32_t QZ_SDVR_Cleanup(void);
/* Replaces the process-wide callback. When this returns, a callback that was replaced is no longer
 * running. While no callback is set (null), events are held (bounded, nothing lost); setting a
 * callback hands them to it on the event thread before this returns. Held events of a login
 * logged out meanwhile are dropped. */
int32_t QZ_SDVR_SetDVRMessCallBack_EX_Nvs(QZ_SDVR_MessageCallback callback);
/* Logs in; > 0 is the login handle and `deviceInfo` (QZ_DEVICE_INFO_SIZE bytes) is filled.
 * `address` is a dotted IPv4 address. After SDK_EVENT_DISCONNECTED the handle stays allocated
 * (every call on it fails) until Logout. */
int32_t QZ_SDVR_Login_Ex_Nvs(const char *address, uint16_t port, const char *user, const char *password,
                             void *deviceInfo);
/* Why the calling thread's last QZ_SDVR_Login_Ex_Nvs failed; QZ_LOGIN_OK after a success and
 * before any login. */
#define QZ_LOGIN_OK 0
#define QZ_LOGIN_E_ARGUMENT 1    /* null or unreadable argument, over-long user, not initialised */
#define QZ_LOGIN_E_UNREACHABLE 2 /* no connection in any try: refused, or no route to the address */
#define QZ_LOGIN_E_TIMEOUT 3     /* no connection, or no answer to the login, within the connect wait */
#define QZ_LOGIN_E_DENIED 4      /* wrong user or password */
#define QZ_LOGIN_E_REFUSED 5     /* the device refuses logins */
#define QZ_LOGIN_E_PROTOCOL 6    /* the device's answer made no sense, or it failed to prove itself */
int32_t QZ_SDVR_GetLastLoginError(void);
/* One login of QZ_SDVR_Login_Many. The caller fills the first six fields. */
typedef struct QZ_LOGIN_REQUEST {
    const char *address;
    uint16_t port;
    const char *user;
    const char *password;
    void *deviceInfo;   /* QZ_DEVICE_INFO_SIZE bytes, filled on success */
    void *deviceConfig; /* null, or QZ_DEVICE_CONFIG_SIZE bytes for the CFG_DEVICE_CONFIG record */
    int32_t handle;     /* out: the login handle (> 0), or -1 */
    int32_t error;      /* out: QZ_LOGIN_OK or why the login failed, as QZ_SDVR_GetLastLoginError */
    int32_t configRead; /* out: 1 when deviceConfig was filled, as QZ_SDVR_GetDVRConfig would */
} QZ_LOGIN_REQUEST;
/* Logs in to `count` devices at once on the calling thread, each exactly as QZ_SDVR_Login_Ex_Nvs
 * would (its own tries and connect waits), without a thread per login; then reads the
 * CFG_DEVICE_CONFIG record of each new login whose request has a deviceConfig buffer. Returns
 * when every login has ended: at most the tries times the connect wait, plus one connect wait
 * for the records. Returns the number of logins made. Leaves QZ_SDVR_GetLastLoginError as it
 * was. */
int32_t QZ_SDVR_Login_Many(QZ_LOGIN_REQUEST *requests, uint32_t count);
int32_t QZ_SDVR_Logout(int32_t loginHandle);
int32_t QZ_SDVR_GetDVRConfig(int32_t loginHandle, uint32_t command, int32_t channel, void *buffer,
                             uint32_t bufferSize, uint32_t *returnedSize, int32_t reserved);
int32_t QZ_SDVR_SetDVRConfig(int32_t loginHandle, uint32_t command, int32_t channel, const void *buffer,
                             uint32_t bufferSize);
/* Connect wait in ms and number of tries for every later connection of the process. */
int32_t QZ_SDVR_SetConnectTime(uint32_t waitMs, uint32_t tries);
int32_t QZ_SDVR_RestoreConfig(int32_t loginHandle);
int32_t QZ_SDVR_SetAlarmOut(int32_t loginHandle, int32_t output, int32_t on);
int32_t QZ_SDVR_SetVoiceEncode(int32_t loginHandle, int32_t encode);
/* > 0 is the talk handle. `dataCallback` and `user` are reserved (pass 0). */
int32_t QZ_SDVR_StartVoiceCom(int32_t loginHandle, void *dataCallback, void *user);
int32_t QZ_SDVR_SetVoiceComClientVolume(int32_t talkHandle, uint32_t volume);
int32_t QZ_SDVR_StopVoiceCom(int32_t talkHandle);
/* Fills `workState` (QZ_WORK_STATE_SIZE bytes). */
int32_t QZ_SDVR_GetDVRWorkState_Nvs(int32_t loginHandle, void *workState);
/* > 0 is the format handle. It outlives its login: the job runs on in the device, and a later login
 * to the same device (address, port and serial number) serves it. */
int32_t QZ_SDVR_FormatDisk(int32_t loginHandle, int32_t disk);
/* percent: 0..100; status: 0 running, 1 done, 2..5 failed. `current` is the disk number. Fails
 * (0, outputs untouched) while no open login reaches the device. */
int32_t QZ_SDVR_GetFormatProgress(int32_t formatHandle, int32_t *current, int32_t *percent, int32_t *status);
int32_t QZ_SDVR_CloseFormatHandle(int32_t formatHandle);

#ifdef __cplusplus
}
#endif

#endif
