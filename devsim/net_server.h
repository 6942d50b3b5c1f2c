#pragma once
// Discovery responder and session server of the second device family
// (docs/peltnetprotocol-protocol.md).

#include <string>

namespace devsim {

struct Fleet;
class ControlServer;

class NetServer {
public:
    NetServer(Fleet &fleet, ControlServer &control);
    ~NetServer();
    NetServer(const NetServer &) = delete;
    NetServer &operator=(const NetServer &) = delete;

    bool start(const std::string &bindAddress, std::string &error);
    void stop();

private:
    Fleet &m_fleet;
    ControlServer &m_control;
};

} // namespace devsim
