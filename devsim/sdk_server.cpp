#include "sdk_server.h"

#include "control_server.h"
#include "fleet.h"

namespace devsim {

SdkServer::SdkServer(Fleet &fleet, ControlServer &control) : m_fleet(fleet), m_control(control) {}

SdkServer::~SdkServer()
{
    stop();
}

bool SdkServer::start(const std::string &, std::string &)
{
    return true;
}

void SdkServer::stop() {}

} // namespace devsim
