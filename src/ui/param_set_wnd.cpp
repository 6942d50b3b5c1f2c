#include "ui/param_set_wnd.h"

#include "platform/settings.h"
#include "platform/string_table.h"
#include "ui/ipv4_field.h"

#include <QLabel>
#include <QLineEdit>

using namespace kestrel;

namespace {

constexpr quint32 kDefaultMask = 0xFFFFFF00u; // 255.255.255.0

} // namespace

CParamSetWnd::CParamSetWnd(QWidget *parent)
    : QWidget(parent)
{
    // White strip; the labels and the count draw their text straight onto it.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);

    m_userEdit = new QLineEdit(QStringLiteral("admin"), this);
    m_userEdit->setObjectName(QStringLiteral("userEdit"));
    m_userEdit->setMaxLength(kMaxCredentialLength);
    m_userEdit->setGeometry(70, 12, 80, 20);

    m_passwordEdit = new QLineEdit(this);
    m_passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_passwordEdit->setMaxLength(kMaxCredentialLength);
    m_passwordEdit->setText(Settings::value(SettingKey::DefaultPassword).toString());
    m_passwordEdit->setGeometry(210, 12, 80, 20);

    addLabel(str::UserLabel, Qt::AlignLeft, {25, 15, 40, 20});
    addLabel(str::PasswordLabel, Qt::AlignLeft, {175, 15, 30, 20});
    addLabel(str::ConfigIpLabel, Qt::AlignRight, {315, 15, 55, 20});
    addLabel(str::SubnetMaskLabel, Qt::AlignRight, {540, 15, 55, 20});
    addLabel(str::GatewayLabel, Qt::AlignRight, {765, 15, 55, 20});

    m_configIp = new Ipv4Field(this);
    m_configIp->setObjectName(QStringLiteral("configIp"));
    m_configIp->setGeometry(375, 12, 140, 20);

    m_subnetMask = new Ipv4Field(this);
    m_subnetMask->setObjectName(QStringLiteral("subnetMask"));
    m_subnetMask->setAddress(kDefaultMask);
    m_subnetMask->setGeometry(600, 12, 140, 20);

    m_gateway = new Ipv4Field(this);
    m_gateway->setObjectName(QStringLiteral("gateway"));
    m_gateway->setGeometry(825, 12, 140, 20);

    m_deviceCount = new QLabel(this);
    m_deviceCount->setObjectName(QStringLiteral("deviceCount"));
    m_deviceCount->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_deviceCount->setGeometry(700, 44, 80, 20);
    setDeviceCount(0);

    setTabOrder(m_userEdit, m_passwordEdit);
    setTabOrder(m_passwordEdit, m_configIp);
    setTabOrder(m_configIp, m_subnetMask);
    setTabOrder(m_subnetMask, m_gateway);
}

QLabel *CParamSetWnd::addLabel(int stringId, Qt::Alignment alignment, const QRect &geometry)
{
    auto *label = new QLabel(loadString(stringId), this);
    label->setAlignment(alignment | Qt::AlignTop);
    label->setGeometry(geometry);
    return label;
}

QString CParamSetWnd::userName() const
{
    return m_userEdit->text();
}

QString CParamSetWnd::password() const
{
    return m_passwordEdit->text();
}

quint32 CParamSetWnd::configIp() const
{
    return m_configIp->address();
}

quint32 CParamSetWnd::subnetMask() const
{
    return m_subnetMask->address();
}

quint32 CParamSetWnd::gateway() const
{
    return m_gateway->address();
}

void CParamSetWnd::setDeviceCount(int count)
{
    m_deviceCount->setText(formatString(str::DeviceCount, {QString::number(count)}));
}

QSize CParamSetWnd::sizeHint() const
{
    return {965, kHeight};
}
