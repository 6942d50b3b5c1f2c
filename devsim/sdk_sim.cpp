#include "sdk_sim.h"

#include <QJsonObject>

namespace devsim {

void parseSdkSim(const QJsonObject &obj, SdkSimState &state)
{
    if (obj.contains("version1"))
        state.version1 = obj.value("version1").toString().toStdString();
    if (obj.contains("version2"))
        state.version2 = obj.value("version2").toString().toStdString();
    if (obj.contains("alarmInputs"))
        state.alarmInputs = obj.value("alarmInputs").toInt(state.alarmInputs);
    if (obj.contains("alarmOutputs"))
        state.alarmOutputs = obj.value("alarmOutputs").toInt(state.alarmOutputs);
}

} // namespace devsim
