#pragma once
// The library's own discovery: one thread while a search runs. It sends a discovery request to
// the target every resend period and posts each valid reply's record to the search window. A
// broadcast goes out of every broadcast interface (IP_PKTINFO names each), and each record
// carries the interface its reply came in on.
//
// Records are interned by (sender, text) in a RecordStore that keeps them until the next search
// starts (or NetProtocolCleanup), so the pointer posted in wParam stays valid as the interface
// promises. Within one search a
// device is posted once per distinct description, not counting the DEVICE-TIME value, which
// changes on every reply; repeated answers to the periodic requests are therefore not re-posted.

#include "config.h"
#include "socket_util.h"

#include <peltnetprotocol.h>

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pelt {

class RecordStore {
public:
    explicit RecordStore(std::size_t maxBytes = kMaxBytes) : m_maxBytes(maxBytes) {}
    /// The stored record for this reply, created on first sight; null once the store is full.
    const PeltSearchResult *intern(std::uint32_t source, std::uint32_t interfaceIndex, const std::string &text);
    std::size_t size() const;
    /// Frees every record. Only while no search runs: nothing may be posting them.
    void clear();

    /// Above this many bytes of text, new descriptions are dropped rather than stored.
    static constexpr std::size_t kMaxBytes = 256u << 20;

private:
    struct Record {
        PeltSearchResult result{};
        std::string text;
    };
    mutable std::mutex m_mutex; // guards the two members below
    std::unordered_map<std::string, std::unique_ptr<Record>> m_records;
    std::size_t m_bytes = 0;
    const std::size_t m_maxBytes;
};

/// The part of a description that identifies one answer within a search: the text with the
/// DEVICE-TIME value cut out.
std::string descriptionIdentity(const std::string &text);

class Search {
public:
    /// `interfaces`: names the broadcast goes out of; empty = every broadcast interface.
    Search(RecordStore &store, DiscoveryTarget target, PeltWindow window, std::uint32_t message,
           std::chrono::milliseconds resendPeriod, std::vector<std::string> interfaces = {});
    ~Search();
    Search(const Search &) = delete;
    Search &operator=(const Search &) = delete;

    bool start(std::string &error);
    /// Returns once the thread has ended; nothing is posted after that.
    void stop();

private:
    void run();
    void receiveAll();
    /// One request to `to` out of interface `index`.
    void sendOut(const std::vector<std::uint8_t> &request, const sockaddr_in &to, unsigned index);

    RecordStore &m_store;
    const DiscoveryTarget m_target;
    const PeltWindow m_window;
    const std::uint32_t m_message;
    const std::chrono::milliseconds m_resendPeriod;
    const std::vector<std::string> m_interfaceNames;
    std::vector<unsigned> m_interfaces; // indexes the broadcast goes out of, looked up at start
    bool m_limitMatchesNothing = false;
    std::uint32_t m_searchId = 0;
    UniqueFd m_socket;
    UniqueFd m_wake; // eventfd written by stop()
    std::atomic<bool> m_stopping{false};
    std::unordered_set<std::string> m_posted; // search thread only
    std::thread m_thread;
};

} // namespace pelt
