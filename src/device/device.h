#pragma once
// What every device family offers the rest of the tool: what a device announced when a search
// found it, its login and session, the status its row shows, and the batch commands with what
// the family can do. The families implement it (sdk/, netprotocol/); the registry, the
// operations, the command line and the window reach a device through it and ask it what it
// supports instead of asking which family it is.
//
// Threads: every call on the user-interface thread unless a family says otherwise; logIn and
// a login batch run on a connect worker.

#include "platform/login_failure.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrel {

class Device;

/// What a device says about itself when a search finds it: the texts of the address, port,
/// MAC, type and name columns.
struct Announcement {
    QString ip;
    QString port;
    QString mac;
    QString type;
    QString name;
};

/// What the refresh's intake does with a device its search found.
enum class IntakeVerdict {
    Keep,       ///< listed
    OtherModel, ///< a device of the family that is not ours: left out and counted
    Unreadable, ///< what it announced cannot be read: left out
};

/// What a search heard of a device: the texts it announced, its DHCP state when the family
/// says it, and whether the refresh lists it.
struct Sighting {
    Announcement said;
    std::optional<bool> dhcp;
    IntakeVerdict verdict = IntakeVerdict::Keep;
};

/// What the status columns show of a device's session.
struct SessionReading {
    bool loggedIn = false;
    QString version;     ///< while logged in
    QString alarmInputs; ///< the numbers of the inputs that alarmed since the last reading ("1 3 ")
    bool alarmPresent = false; ///< an alarm came that names no input
};

/// One login of a connect: the device and the credentials it logs in with.
struct DeviceLogin {
    Device *device = nullptr;
    QString user;
    QString password;
};
/// Runs many logins of one family side by side on the calling thread; each device ends as its
/// own logIn would have left it.
using LoginBatch = void (*)(const std::vector<DeviceLogin> &logins);

/// A device as a search found it, whatever its family: what it announced and where it is reached.
class FoundDevice {
public:
    virtual ~FoundDevice();

    /// The family's short name ("sdk", "net"), as the command line prints it.
    virtual QString familyName() const = 0;
    /// What the search heard. A family may parse here what its search kept raw.
    virtual Sighting sighting() = 0;
    /// The IPv4 address the tool reaches the device at, dotted: the one announced, or the one
    /// an address change gave it since.
    virtual QString address() const = 0;
    /// The MAC address as the device announced it (any notation).
    virtual QString macText() const = 0;
    /// The kernel's index of the network interface the device was found on, 0 when unknown.
    virtual unsigned arrivalInterface() const = 0;
    /// The refresh listed the device with these texts (a family that logs in at the announced
    /// address takes it from here).
    virtual void takenIn(const Announcement &) {}
    /// A search of the family may hear one device more than once: of one MAC, the first
    /// listed stays.
    virtual bool mayRepeat() const { return false; }
    /// A value of the device's own description by its key (e.g. the web page's port); null
    /// when the family describes none.
    virtual QString describedValue(const QString &) const { return QString(); }

protected:
    FoundDevice() = default;
    FoundDevice(const FoundDevice &) = default;
    FoundDevice &operator=(const FoundDevice &) = default;
};

/// The storage of a device that has one: its state and its format. The format job runs in the
/// device and outlives a session.
class DeviceStorage {
public:
    virtual ~DeviceStorage();
    /// The state of the first storage: 0 ready (sizes in MB filled in), 1 disk error, 2 file
    /// system error, 3 no card; -1 when it could not be read.
    virtual int GetDiskState(std::int32_t &capacityMb, std::int32_t &freeMb) = 0;
    /// Starts formatting the first storage; false when not logged in or refused.
    virtual bool StartFormat() = 0;
    /// A format was started and has not been closed.
    virtual bool formatRunning() const = 0;
    /// Polls the running format: false when not logged in right now or the poll failed.
    /// `status`: 0 running, 1 done, 2..5 failed.
    virtual bool PollFormat(std::int32_t &percent, std::int32_t &status) = 0;
    /// Lets go of the format.
    virtual void CloseFormat() = 0;

protected:
    DeviceStorage() = default;
    DeviceStorage(const DeviceStorage &) = default;
    DeviceStorage &operator=(const DeviceStorage &) = default;
};

/// A device's session, its status and the batch commands.
class Device : public FoundDevice {
public:
    // What the device can do. A command it cannot do is passed over with "not supported".
    /// It has alarm outputs that SetAlarmOut switches.
    virtual bool hasAlarmOutputs() const = 0;
    /// Its storage; null when it has none.
    virtual DeviceStorage *storage() const { return nullptr; }

    // Connection.
    /// Whether these credentials can be sent at all (fields of a fixed size); a connect shows
    /// the row's reason instead of trying credentials that do not fit.
    virtual bool credentialsFit(const QString &, const QString &) const { return true; }
    /// Logs in unless logged in already (connect worker). The outcome shows in isLoggedIn and
    /// loginFailure.
    virtual void logIn(const QString &user, const QString &password) = 0;
    /// How the family runs many logins on one thread; null when each login needs its own.
    virtual LoginBatch loginBatch() const { return nullptr; }
    /// A session is open and has not been reported lost.
    virtual bool isLoggedIn() const = 0;
    /// Names the current session: another value after each new login, 0 when not logged in.
    virtual std::int64_t sessionNumber() const = 0;
    /// Why the last login failed; None after a successful one or before the first.
    virtual LoginFailure loginFailure() const = 0;
    /// Ends the device's reconnect or relogin timer (waiting for a running tick), then its
    /// session: afterwards nothing of this device calls back into the tool.
    virtual void Close() = 0;

    // Status.
    /// Reads what the status columns show; alarms read are taken (the next reading shows only
    /// later ones).
    virtual void readSession(SessionReading &out) = 0;
    /// A value that stays the same as long as readSession would read the same as last time;
    /// 0 when that cannot be said (the reading is taken every time).
    virtual std::uint64_t sessionStamp() const { return 0; }

    // Batch commands; each returns whether the device did it (false when not logged in).
    virtual bool SyncTime() = 0;
    virtual bool RestoreFactory() = 0;
    virtual bool SetTalk(bool on) = 0;
    /// Voice talk runs from this tool.
    virtual bool talkOn() const = 0;
    /// Another process of this tool may have started voice talk: the next SetTalk(false) ends it.
    virtual void assumeTalkMayRun() {}
    /// Switches every alarm output; false when the device has none (hasAlarmOutputs).
    virtual bool SetAlarmOut(bool on) = 0;
};

} // namespace kestrel
