#pragma once
// A datagram transport for tests, with no socket: it hands out the batches a test feeds, one per
// receive() on the receiver's thread, and stays quiet in between until the timeout or a stop.
// It records what was sent and can be told to fail its open.

#include "transport/datagram_transport.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace kestrel::test {

class ScriptedTransport final : public DatagramTransport {
public:
    /// What the test and the transport share; outlives the transport.
    struct Script {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::vector<QByteArray>> batches;
        std::vector<QByteArray> sent;
        std::vector<unsigned> sentOn; ///< interface of each sent datagram, 0 = every one
        std::vector<std::string> interfaces; ///< of limitToInterfaces
        /// Interface index handed with every fed datagram.
        unsigned arrivalInterface = 0;
        /// Interface of each batch in turn, instead of arrivalInterface while any is left.
        std::deque<unsigned> batchInterfaces;
        TransportError openError = TransportError::None;
        bool stopped = false;
        int opens = 0;

        /// Queues one batch for the receiver, from any thread.
        void feed(std::vector<QByteArray> batch)
        {
            {
                std::lock_guard guard(lock);
                batches.push_back(std::move(batch));
            }
            changed.notify_all();
        }
    };
    /// The longest part of a datagram kept, as the real receive buffers keep.
    static constexpr std::size_t kStored = 640;

    explicit ScriptedTransport(Script &script) : m(script) {}

    TransportError open(std::uint16_t) override
    {
        std::lock_guard guard(m.lock);
        ++m.opens;
        m.stopped = false;
        return m.openError;
    }
    void limitToInterfaces(std::vector<std::string> names) override
    {
        std::lock_guard guard(m.lock);
        m.interfaces = std::move(names);
    }
    bool sendBroadcast(std::span<const std::uint8_t> datagram) override { return sendBroadcastOn(datagram, 0); }
    bool sendBroadcastOn(std::span<const std::uint8_t> datagram, unsigned interfaceIndex) override
    {
        std::lock_guard guard(m.lock);
        m.sent.emplace_back(reinterpret_cast<const char *>(datagram.data()), qsizetype(datagram.size()));
        m.sentOn.push_back(interfaceIndex);
        return true;
    }
    Wait receive(std::chrono::nanoseconds timeout, DatagramSink &sink) override
    {
        std::unique_lock guard(m.lock);
        m.changed.wait_for(guard, timeout, [this] { return m.stopped || !m.batches.empty(); });
        if (m.stopped)
            return Wait::Stopped;
        if (m.batches.empty())
            return Wait::Quiet;
        const std::vector<QByteArray> batch = std::move(m.batches.front());
        m.batches.pop_front();
        unsigned arrival = m.arrivalInterface;
        if (!m.batchInterfaces.empty()) {
            arrival = m.batchInterfaces.front();
            m.batchInterfaces.pop_front();
        }
        guard.unlock();
        for (const QByteArray &d : batch) {
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(d.constData());
            sink.datagram(std::span(bytes, std::min(std::size_t(d.size()), kStored)), std::size_t(d.size()), arrival);
        }
        return Wait::Datagrams;
    }
    void stop() override
    {
        {
            std::lock_guard guard(m.lock);
            m.stopped = true;
        }
        m.changed.notify_all();
    }
    void close() override {}

private:
    Script &m;
};

} // namespace kestrel::test
