#include "net_server.h"

#include "control_server.h"
#include "fleet.h"

namespace devsim {

NetServer::NetServer(Fleet &fleet, ControlServer &control) : m_fleet(fleet), m_control(control) {}

NetServer::~NetServer()
{
    stop();
}

bool NetServer::start(const std::string &, std::string &)
{
    return true;
}

void NetServer::stop() {}

} // namespace devsim
