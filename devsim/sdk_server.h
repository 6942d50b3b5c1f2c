#pragma once
// TCP server of the first device family (vardasdk protocol, docs/vardasdk-protocol.md).

#include <string>

namespace devsim {

struct Fleet;
class ControlServer;

class SdkServer {
public:
    SdkServer(Fleet &fleet, ControlServer &control);
    ~SdkServer();
    SdkServer(const SdkServer &) = delete;
    SdkServer &operator=(const SdkServer &) = delete;

    bool start(const std::string &bindAddress, std::string &error);
    void stop();

private:
    Fleet &m_fleet;
    ControlServer &m_control;
};

} // namespace devsim
