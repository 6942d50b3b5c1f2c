#include "net_sim.h"

#include <QJsonObject>

namespace devsim {

void parseNetSim(const QJsonObject &obj, NetSimState &state)
{
    if (obj.contains("version"))
        state.version = obj.value("version").toString().toStdString();
}

} // namespace devsim
