// The C interface: argument checks, the registry of live sessions and the library's lifetime.
// Protocol work happens in Session (login, calls), Reactor (socket I/O) and Search (discovery).

#include "auth.h"
#include "config.h"
#include "reactor.h"
#include "search.h"
#include "session.h"
#include "wire.h"

#pragma GCC visibility push(default)
#include <peltnetprotocol.h>
#pragma GCC visibility pop

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using namespace pelt;

// The internal results are returned to the application unconverted, so the two sets of numbers
// must agree. A change to one side alone stops the build here.
static_assert(ResultNotInitialised == PELT_E_NOT_INITIALISED && ResultInvalidArgument == PELT_E_INVALID_ARGUMENT &&
              ResultUnknownSession == PELT_E_UNKNOWN_SESSION && ResultConnectFailed == PELT_E_CONNECT &&
              ResultTimeout == PELT_E_TIMEOUT && ResultRefused == PELT_E_REFUSED && ResultDenied == PELT_E_DENIED &&
              ResultProtocol == PELT_E_PROTOCOL && ResultConnectionLost == PELT_E_CONNECTION_LOST &&
              ResultResource == PELT_E_RESOURCE);

/// How often a running search sends its request again, for devices that missed one.
constexpr std::chrono::milliseconds kSearchResendPeriod{1000};
/// Handles step by this from a counter that never goes back, so a stale handle never names a
/// newer session; the low bits stay clear to look like an aligned pointer.
constexpr std::uintptr_t kHandleStep = 16;
// Longer passwords are refused, not cut; NetLogin measures up to 129 bytes to tell the two apart.
constexpr std::size_t kMaxPassword = 128;

// The state behind all exported functions. They take or copy what they need under the mutex,
// release it for slow work, and have to check initialised again if they lock a second time.
struct Library {
    std::mutex mutex; // guards every member; never held while talking to a device or joining
    bool initialised = false;
    std::uint64_t generation = 0; // bumped by cleanup, so a login that straddles it is dropped
    Timing timing;
    std::unique_ptr<Reactor> reactor;
    std::unique_ptr<RecordStore> records;
    std::unique_ptr<Search> search;
    std::vector<std::string> searchInterfaces; // of NetSetSearchInterfaces; empty = every one
    std::unordered_map<std::uintptr_t, std::shared_ptr<Session>> sessions;
    // Starts above zero so that no handle equals null, which means no session.
    std::uintptr_t nextHandle = 0x10000;
};

/// Never destroyed: application threads may still call in while static destructors run at exit.
Library &library()
{
    // C++ runs this initialiser once even when several threads make the first call together.
    static Library *instance = new Library;
    return *instance;
}

// Hands out shared ownership, so the session object stays alive through the caller's work even if
// NetLogout removes it from the map meanwhile. The mutex is free again on return, so a slow call
// on one session doesn't hold up the others. Null for a handle that is not live.
std::shared_ptr<Session> findSession(PeltSession handle)
{
    Library &lib = library();
    std::lock_guard lock(lib.mutex);
    const auto it = lib.sessions.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == lib.sessions.end() ? nullptr : it->second;
}

/// An address text as device descriptions carry it: blanks around the value are not part of it
/// (blanks inside still make it unreadable). Texts are read up to the size of the library's
/// own address buffers.
std::string_view addressText(const char *text)
{
    // text must not be null here; callers test that first.
    const std::string_view whole(text, strnlen(text, PELT_NETCONFIG_TEXT_SIZE));
    constexpr std::string_view kBlanks = " \t";
    const std::size_t first = whole.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return whole.substr(first, whole.find_last_not_of(kBlanks) - first + 1);
}

/// Optional address text: null, empty or blank means unchanged; otherwise it must parse.
bool optionalAddress(const char *text, std::uint8_t bit, std::uint32_t &value, std::uint8_t &fields)
{
    if (text == nullptr || addressText(text).empty())
        return true;
    const auto parsed = wire::parseIpv4(addressText(text));
    if (!parsed)
        return false;
    value = *parsed;
    // The bit marks the field as given. Without it value keeps its zero, which must not be read as
    // an address to set.
    fields |= bit;
    return true;
}

// Cuts the text at 255 characters and always ends it with a NUL, which relies on the caller's
// buffer having the full documented size.
void writeText(char *buffer, const std::string &text)
{
    if (buffer != nullptr)
        std::snprintf(buffer, PELT_NETCONFIG_TEXT_SIZE, "%s", text.c_str());
}

// For operations whose only answer is a status. The payload is already encoded, so the session
// lookup is the last check before the device is asked.
std::int32_t simpleCall(PeltSession handle, wire::MessageType type, const wire::Bytes &payload)
{
    const auto session = findSession(handle);
    if (!session)
        return ResultUnknownSession;
    return session->call(type, payload);
}

} // namespace

extern "C" {

int32_t NetProtocolInit(void)
{
    Library &lib = library();
    std::lock_guard lock(lib.mutex);
    // Repeated calls succeed without reading the environment again. They are not counted: one
    // NetProtocolCleanup undoes any number of them.
    if (lib.initialised)
        return ResultOk;
    Timing timing;
    std::string error;
    if (!timingFromEnvironment(timing, error))
        return ResultInvalidArgument;
    auto reactor = std::make_unique<Reactor>(timing);
    // The reactor stays in a local until it runs, so a failed start leaves the library
    // uninitialised and a later call can try again.
    if (!reactor->start(error))
        return ResultResource;
    lib.timing = timing;
    lib.reactor = std::move(reactor);
    lib.records = std::make_unique<RecordStore>();
    lib.initialised = true;
    return ResultOk;
}

// Takes everything out of the library under the mutex and shuts it down after releasing it. Other
// threads see an uninitialised library with no sessions from that moment, while the slow stopping
// goes on here.
int32_t NetProtocolCleanup(void)
{
    Library &lib = library();
    std::unique_ptr<Search> search;
    std::unique_ptr<Reactor> reactor;
    std::unique_ptr<RecordStore> records;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(lib.mutex);
        if (!lib.initialised)
            return ResultOk;
        lib.initialised = false;
        // Makes a login in progress notice the cleanup even if NetProtocolInit has run again
        // before it finishes, when initialised alone would look unchanged.
        ++lib.generation;
        search = std::move(lib.search);
        reactor = std::move(lib.reactor);
        records = std::move(lib.records);
        sessions.swap(lib.sessions);
    }
    // Order matters: nothing may post a record after the store is gone, and no session may
    // deliver after its owner is told the library has stopped.
    for (auto &[handle, session] : sessions)
        session->logout();
    if (search)
        search->stop();
    if (reactor)
        reactor->stop();
    // The reactor does the socket I/O, so the sessions are closed only once it has stopped.
    for (auto &[handle, session] : sessions)
        session->close();
    return ResultOk;
}

int32_t NetSearch(int32_t start, PeltWindow window, uint32_t message)
{
    Library &lib = library();
    std::unique_ptr<Search> previous;
    {
        std::lock_guard lock(lib.mutex);
        if (!lib.initialised)
            return ResultNotInitialised;
        // Taken out under the mutex but stopped after its release, since stopping has to wait
        // until nothing more can be posted.
        previous = std::move(lib.search);
    }
    if (previous)
        previous->stop();
    if (start == 0)
        return ResultOk;
    // Comes after the stop: a stop needs no window, and a start with a bad one still ends the
    // search that was running.
    if (window == nullptr || window->post == nullptr)
        return ResultInvalidArgument;

    DiscoveryTarget target;
    std::string error;
    // Read at each start, so a changed variable takes effect with the next search, without a new
    // NetProtocolInit.
    if (!resolveDiscoveryTarget(std::getenv("PELT_DISCOVERY_ADDRESS"), std::getenv("PELT_DISCOVERY_PORT"), target,
                                error))
        return ResultInvalidArgument;

    std::lock_guard lock(lib.mutex);
    // The mutex was free since the first check, so a cleanup may have run and taken the record
    // store used below.
    if (!lib.initialised)
        return ResultNotInitialised;
    if (lib.search)
        return ResultRefused; // another thread started one meanwhile
    // The last search's records go with it: every device answers each search with a new clock
    // in its text, so a store kept until cleanup would grow by the whole segment every search.
    lib.records->clear();
    auto search =
        std::make_unique<Search>(*lib.records, target, window, message, kSearchResendPeriod, lib.searchInterfaces);
    if (!search->start(error))
        return ResultResource;
    // Stored only once it has started; after a failure no search is registered and the next call
    // can begin afresh.
    lib.search = std::move(search);
    return ResultOk;
}

// Works before NetProtocolInit too, and cleanup leaves the list in place, so the limit holds until
// the next call of this function.
int32_t NetSetSearchInterfaces(const char *names)
{
    std::vector<std::string> list;
    if (names != nullptr) {
        // Looks at the first 4096 bytes at most.
        std::string all(names, strnlen(names, 4096));
        std::size_t at = 0;
        while (at <= all.size()) {
            // The last name has no comma after it; min turns "not found" into the end of the text.
            // "eth0, eth1" gives a comma at 4, then 10, the length, and at = 11 ends the loop.
            const std::size_t comma = std::min(all.find(',', at), all.size());
            std::string name = all.substr(at, comma - at);
            const std::size_t first = name.find_first_not_of(" \t");
            const std::size_t last = name.find_last_not_of(" \t");
            // Blank items are dropped, so a text of only commas and blanks leaves an empty list,
            // which means every interface.
            if (first != std::string::npos)
                list.push_back(name.substr(first, last - first + 1));
            at = comma + 1;
        }
    }
    Library &lib = library();
    std::lock_guard lock(lib.mutex);
    lib.searchInterfaces = std::move(list);
    return ResultOk;
}

// Works in three stages: check the arguments, copy what the login needs under the mutex, then talk
// to the device without it. Only a login that succeeded takes the mutex again to be registered,
// and *session is written on success alone.
int32_t NetLogin(const char *address, const char *stream, int32_t port, int32_t mode, const char *user,
                 const char *password, PeltWindow window, PeltWindow talkWindow, PeltSession *session)
{
    (void)window;
    (void)talkWindow;
    if (session == nullptr || address == nullptr || user == nullptr || password == nullptr || port <= 0 ||
        port > 65535 || mode < 0 || mode > 255)
        return ResultInvalidArgument;
    const auto ip = wire::parseIpv4(addressText(address));
    const std::size_t passwordLength = strnlen(password, kMaxPassword + 1);
    if (!ip || passwordLength > kMaxPassword)
        return ResultInvalidArgument;
    wire::LoginStart start;
    start.mode = static_cast<std::uint8_t>(mode);
    // Reads one character beyond the limit, so that an over-long text is noticed and refused below
    // instead of being cut silently. A null stream becomes an empty one.
    start.stream = stream != nullptr ? std::string(stream, strnlen(stream, wire::kMaxStream + 1)) : std::string();
    start.user = std::string(user, strnlen(user, wire::kMaxUser + 1));
    if (start.stream.size() > wire::kMaxStream || start.user.size() > wire::kMaxUser)
        return ResultInvalidArgument;

    Library &lib = library();
    std::shared_ptr<const Waker> waker;
    Timing timing;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(lib.mutex);
        if (!lib.initialised)
            return ResultNotInitialised;
        // Shared ownership keeps the waker valid if a cleanup destroys the reactor while this
        // login is still waiting for the device.
        waker = lib.reactor->waker();
        timing = lib.timing;
        generation = lib.generation;
    }

    std::shared_ptr<Session> fresh;
    const std::int32_t result = Session::login(*ip, static_cast<std::uint16_t>(port), start, password,
                                               std::move(waker), timing, fresh);
    if (result != ResultOk)
        return result;

    std::lock_guard lock(lib.mutex);
    // If this login began in generation 0 and a cleanup and a new init ran meanwhile, initialised
    // is true again but the generation is 1. The session belongs to the old run and is closed.
    if (!lib.initialised || lib.generation != generation) {
        fresh->close();
        return ResultNotInitialised;
    }
    const std::uintptr_t handle = lib.nextHandle;
    // Set before the reactor gets the session, since a lost connection is reported with this
    // handle.
    fresh->setHandle(reinterpret_cast<PeltSession>(handle));
    if (!lib.reactor->add(fresh)) {
        fresh->close();
        return ResultNotInitialised;
    }
    // The counter moves only for a registered session: the first handle is 0x10000, the next
    // 0x10010.
    lib.nextHandle += kHandleStep;
    lib.sessions.emplace(handle, std::move(fresh));
    *session = reinterpret_cast<PeltSession>(handle);
    return ResultOk;
}

// Removing the handle under the mutex lets one caller win when two threads log out the same
// session; the other finds nothing and just gets null.
PeltSession NetLogout(PeltSession session)
{
    std::shared_ptr<Session> gone;
    {
        Library &lib = library();
        std::lock_guard lock(lib.mutex);
        const auto it = lib.sessions.find(reinterpret_cast<std::uintptr_t>(session));
        if (it == lib.sessions.end())
            return nullptr;
        gone = std::move(it->second);
        lib.sessions.erase(it);
    }
    // Runs without the mutex because it may have to wait for an event callback, and a callback
    // that calls into the library at that moment would need the mutex itself.
    gone->logout();
    return nullptr;
}

int32_t NetSetNotifyWindow(int32_t kind, PeltWindow window, uint32_t message, PeltSession session)
{
    // A null window is accepted and passed on; a target that lacks its post function is refused.
    if (kind != PELT_NOTIFY_CONNECTION || (window != nullptr && window->post == nullptr))
        return ResultInvalidArgument;
    const auto found = findSession(session);
    if (!found)
        return ResultUnknownSession;
    found->setNotify(window, message);
    return ResultOk;
}

int32_t NetSetEventCallback(PeltEventCallback callback, void *user, PeltSession session)
{
    const auto found = findSession(session);
    if (!found)
        return ResultUnknownSession;
    found->setEventCallback(callback, user);
    return ResultOk;
}

int32_t NetGetNetworkConfig(char *address, char *hardware, char *mask, char *gateway, char *dns, int32_t *dhcp,
                            PeltSession session)
{
    const auto found = findSession(session);
    if (!found)
        return ResultUnknownSession;
    Reply reply;
    const std::int32_t result = found->call(wire::MessageType::GetNetConfig, {}, &reply);
    if (result != ResultOk)
        return result;
    wire::NetConfig config;
    // The whole answer is decoded before the first buffer is written, so on any failure the
    // caller's buffers stay untouched.
    if (wire::decodeNetConfig(reply.payload, config) != wire::DecodeError::None)
        return ResultProtocol;
    writeText(address, wire::formatIpv4(config.ip));
    writeText(hardware, wire::formatMac(config.mac));
    writeText(mask, wire::formatIpv4(config.mask));
    writeText(gateway, wire::formatIpv4(config.gateway));
    writeText(dns, wire::formatIpv4(config.dns));
    if (dhcp != nullptr)
        *dhcp = config.dhcp ? 1 : 0;
    return ResultOk;
}

// Checks all texts before it looks up the session, so a bad text is reported as an invalid
// argument even with a dead handle, and nothing is sent unless every field could be read.
int32_t NetSetNetworkConfig(const char *address, const char *hardware, const char *mask, const char *gateway,
                            const char *dns, int32_t dhcp, PeltSession session)
{
    wire::NetConfigChange change;
    if (address == nullptr)
        return ResultInvalidArgument;
    const auto ip = wire::parseIpv4(addressText(address));
    if (!ip)
        return ResultInvalidArgument;
    change.config.ip = *ip;
    change.fields |= wire::NetFieldAddress;
    if (!optionalAddress(mask, wire::NetFieldMask, change.config.mask, change.fields) ||
        !optionalAddress(gateway, wire::NetFieldGateway, change.config.gateway, change.fields) ||
        !optionalAddress(dns, wire::NetFieldDns, change.config.dns, change.fields))
        return ResultInvalidArgument;
    // Follows the same rule as optionalAddress: null, empty or blank leaves the bit clear.
    if (hardware != nullptr && !addressText(hardware).empty()) {
        const auto mac = wire::parseMac(addressText(hardware));
        if (!mac)
            return ResultInvalidArgument;
        change.config.mac = *mac;
        change.fields |= wire::NetFieldHardware;
    }
    // Has no "unchanged" form: 0 means off, so a caller that changes only the address must pass
    // the current setting.
    change.config.dhcp = dhcp != 0;
    return simpleCall(session, wire::MessageType::SetNetConfig, wire::encodeNetConfigChange(change));
}

int32_t NetRestoreFactory(PeltSession session)
{
    return simpleCall(session, wire::MessageType::RestoreFactory, {});
}

int32_t NetSetTime(uint32_t secondsUtc, PeltSession session)
{
    return simpleCall(session, wire::MessageType::SetTime, wire::encodeSetTime(secondsUtc));
}

int32_t NetTalkWindowSwitch(PeltWindow window, int32_t on, PeltSession session)
{
    (void)window;
    // Shares one message type with NetTalkSwitch; the kind tells the device which switch is meant.
    // Any nonzero on counts as on.
    return simpleCall(session, wire::MessageType::Talk, wire::encodeTalk({wire::TalkKind::Window, on != 0}));
}

int32_t NetTalkSwitch(int32_t on, PeltSession session)
{
    return simpleCall(session, wire::MessageType::Talk, wire::encodeTalk({wire::TalkKind::Talk, on != 0}));
}

int32_t NetHandleNotify(void)
{
    return ResultOk;
}

} // extern "C"
