/* peltnetprotocol: C interface of the second device family's library.
 *
 * Conventions, once for every function:
 *  - Every status result means success when it is 0. Failures are negative PELT_E_* codes.
 *  - A session handle is an opaque pointer for one logged-in connection; null means none.
 *  - Texts are narrow, NUL-terminated, in the system's 8-bit code page.
 *  - Calls are synchronous and safe from any thread. A handle that is not live (never issued,
 *    logged out, or from before NetProtocolCleanup) fails with PELT_E_UNKNOWN_SESSION; handles
 *    are never issued twice.
 *
 * Notify targets ("windows"). The application creates a PeltNotifyTarget and passes its address
 * wherever a window is asked for. The library delivers messages by calling target->post from its
 * own threads; post must be thread-safe and must only queue the message (it must not call back
 * into the library). The target must outlive every search and session that names it.
 *
 * Messages posted to a target:
 *  - the search message (0x591 by convention): wParam = const PeltSearchResult *, lParam = 0.
 *    Each record, and the text it points to, stays valid until the next NetSearch that starts
 *    a search, or NetProtocolCleanup: copy what you keep when the message is handled.
 *  - the notify message given to NetSetNotifyWindow (0x592): wParam = the session handle whose
 *    connection was lost, lParam = 0. Posted once per registered handle, never after
 *    NetLogout of it; registering on a session already lost posts at once.
 *
 * The device-side protocol is documented in docs/peltnetprotocol-protocol.md.
 */
#ifndef PELTNETPROTOCOL_H
#define PELTNETPROTOCOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PeltPostFunction)(void *context, uint32_t message, uintptr_t wParam, intptr_t lParam);

typedef struct PeltNotifyTarget {
    PeltPostFunction post;
    void *context;
} PeltNotifyTarget;

typedef PeltNotifyTarget *PeltWindow;
typedef void *PeltSession;

/* One device found by NetSearch. First field: the description text (19 keyed values). */
typedef struct PeltSearchResult {
    const char *description;
    uint32_t sourceAddress; /* sender, first octet most significant */
    uint32_t interfaceIndex; /* the kernel's index of the interface it came in on; 0 unknown */
} PeltSearchResult;

/* Event callback: (value1, event code, value3, value4, user). Called on the library's session
 * thread, one call at a time; keep it short. Returns 0. Alarm events use codes 1125, 1126, 1129
 * and 1132. Once NetLogout of the session has returned it is not running and is not called again. */
typedef int32_t (*PeltEventCallback)(intptr_t value1, intptr_t eventCode, intptr_t value3, intptr_t value4,
                                     void *user);

/* Failure codes of the status results. */
#define PELT_E_NOT_INITIALISED (-1)  /* NetProtocolInit has not run, or cleanup has */
#define PELT_E_INVALID_ARGUMENT (-2) /* null, unreadable address text, over-long user, ... */
#define PELT_E_UNKNOWN_SESSION (-3)  /* not a live handle (never issued, or logged out) */
#define PELT_E_CONNECT (-4)          /* no TCP connection, or it closed during login */
#define PELT_E_TIMEOUT (-5)          /* no answer in time */
#define PELT_E_REFUSED (-6)          /* the device declined the operation */
#define PELT_E_DENIED (-7)           /* wrong user or password */
#define PELT_E_PROTOCOL (-8)         /* the device's answer did not make sense */
#define PELT_E_CONNECTION_LOST (-9)  /* the session's connection is gone; log out and in again */
#define PELT_E_RESOURCE (-10)        /* socket, thread or random source unavailable */

/* Every function below is exported from the shared library, whatever the build's default
 * visibility. */
#if defined(__GNUC__)
#define PELT_API __attribute__((visibility("default")))
#else
#define PELT_API
#endif

#define PELT_NOTIFY_CONNECTION 4
#define PELT_NETCONFIG_TEXT_SIZE 256

PELT_API int32_t NetProtocolInit(void);
PELT_API int32_t NetProtocolCleanup(void);
/* start 1 starts the library's discovery (replacing a running one), 0 stops it; once it has
 * returned nothing more is posted for the stopped search. Target and port come from
 * PELT_DISCOVERY_ADDRESS / PELT_DISCOVERY_PORT, default broadcast on UDP 27170. */
PELT_API int32_t NetSearch(int32_t start, PeltWindow window, uint32_t message);
/* A broadcast discovery goes out of every IPv4 interface that is up, not loopback and able to
 * broadcast. names (comma-separated) limits the searches started afterwards to those interfaces;
 * null or empty: every one. A limit that matches no such interface sends nothing. */
PELT_API int32_t NetSetSearchInterfaces(const char *names);
/* stream "1/cif", mode 1. Writes the new session into *session on success. Gives up after the
 * connect and reply timeouts (PELT_CONNECT_TIMEOUT_MS, PELT_REPLY_TIMEOUT_MS).
 * Address texts here and in NetSetNetworkConfig are taken as search descriptions carry them:
 * blanks (spaces, tabs) around the dotted quad are ignored, blanks inside it are not. */
PELT_API int32_t NetLogin(const char *address, const char *stream, int32_t port, int32_t mode, const char *user,
                 const char *password, PeltWindow window, PeltWindow talkWindow, PeltSession *session);
/* Closes the session; returns null, to be stored as the new handle. */
PELT_API PeltSession NetLogout(PeltSession session);
PELT_API int32_t NetSetNotifyWindow(int32_t kind, PeltWindow window, uint32_t message, PeltSession session);
PELT_API int32_t NetSetEventCallback(PeltEventCallback callback, void *user, PeltSession session);
/* Five PELT_NETCONFIG_TEXT_SIZE buffers: address, hardware address, mask, gateway, DNS server;
 * a null buffer is skipped. Addresses come back dotted, the hardware address as AA:BB:CC:DD:EE:FF. */
PELT_API int32_t NetGetNetworkConfig(char *address, char *hardware, char *mask, char *gateway, char *dns, int32_t *dhcp,
                            PeltSession session);
/* address is required; hardware, mask, gateway and dns may be null, empty or blank (unchanged). */
PELT_API int32_t NetSetNetworkConfig(const char *address, const char *hardware, const char *mask, const char *gateway,
                            const char *dns, int32_t dhcp, PeltSession session);
PELT_API int32_t NetRestoreFactory(PeltSession session);
/* Seconds since 1970-01-01 00:00 UTC. */
PELT_API int32_t NetSetTime(uint32_t secondsUtc, PeltSession session);
PELT_API int32_t NetTalkWindowSwitch(PeltWindow window, int32_t on, PeltSession session);
PELT_API int32_t NetTalkSwitch(int32_t on, PeltSession session);
PELT_API int32_t NetHandleNotify(void);

#ifdef __cplusplus
}
#endif

#endif
