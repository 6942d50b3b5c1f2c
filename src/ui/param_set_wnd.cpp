/*
 * Builds the panel's controls once in the constructor and afterwards moves them through layOut,
 * which holds the placement rules. heightForWidth and resizeEvent both go through it, so the
 * height asked for and the positions given agree. m_groups ties each label to its field and
 * carries the widths layOut needs; the count label stands outside it and is placed last. The
 * getters read the controls live, and invalidAddressMessage tells a caller which address field
 * cannot be used.
 */
#include "ui/param_set_wnd.h"

#include "platform/settings.h"
#include "platform/string_table.h"
#include "ui/ipv4_field.h"

#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>

#include <algorithm>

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
    // A child widget does not paint its Window colour unless it fills its own background, so
    // without this the white would not show.
    setAutoFillBackground(true);

    m_userEdit = new QLineEdit(QStringLiteral("admin"), this);
    m_userEdit->setObjectName(QStringLiteral("userEdit"));
    m_userEdit->setMaxLength(kMaxCredentialLength);
    m_userEdit->setGeometry(70, 12, 80, 20);

    m_passwordEdit = new QLineEdit(this);
    m_passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_passwordEdit->setMaxLength(kMaxCredentialLength);
    // The limit is already set, so a stored password longer than 30 characters is cut to its first
    // 30.
    m_passwordEdit->setText(Settings::value(SettingKey::DefaultPassword).toString());
    m_passwordEdit->setGeometry(210, 12, 80, 20);

    QLabel *userLabel = addLabel(str::UserLabel, Qt::AlignLeft, {25, 15, 40, 20});
    QLabel *passwordLabel = addLabel(str::PasswordLabel, Qt::AlignLeft, {175, 15, 30, 20});
    QLabel *configIpLabel = addLabel(str::ConfigIpLabel, Qt::AlignRight, {315, 15, 55, 20});
    QLabel *subnetMaskLabel = addLabel(str::SubnetMaskLabel, Qt::AlignRight, {540, 15, 55, 20});
    QLabel *gatewayLabel = addLabel(str::GatewayLabel, Qt::AlignRight, {765, 15, 55, 20});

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

    // The order counts twice: a narrow panel flows the groups in it, and layOut pairs entry i with
    // labelX[i], so a new group needs an entry there too. The numbers are label width, field
    // offset and field width: the user label at 25 plus 45 gives its field's x of 70.
    m_groups = {
        {userLabel, m_userEdit, 40, 45, 80},
        {passwordLabel, m_passwordEdit, 30, 35, 80},
        {configIpLabel, m_configIp, 55, 60, 140},
        {subnetMaskLabel, m_subnetMask, 55, 60, 140},
        {gatewayLabel, m_gateway, 55, 60, 140},
    };
    // Fixed keeps a layout from handing the panel spare height; the flag says that the right
    // height depends on the width.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    // Each call puts its second widget behind its first, so the pairs must run front to back to
    // form one chain.
    setTabOrder(m_userEdit, m_passwordEdit);
    setTabOrder(m_passwordEdit, m_configIp);
    setTabOrder(m_configIp, m_subnetMask);
    setTabOrder(m_subnetMask, m_gateway);
}

// The panel owns the label as its parent. Callers pass the horizontal alignment alone, and the
// geometry is a starting place that layOut replaces on a resize.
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

// The fields are tested in table order up to the first invalid one: with mask and gateway both
// invalid, the mask gets the focus and the gateway is not reached. isValid is the sole test; the
// fields are not compared with one another.
int CParamSetWnd::invalidAddressMessage()
{
    const struct {
        Ipv4Field *field;
        int message;
    } fields[] = {
        {m_configIp, str::StartAddressNotUnicast},
        {m_subnetMask, str::MaskNotContiguous},
        {m_gateway, str::GatewayNotInSubnet},
    };
    for (const auto &f : fields) {
        if (!f.field->isValid()) {
            f.field->setFocus(Qt::OtherFocusReason);
            return f.message;
        }
    }
    return 0;
}

void CParamSetWnd::setDeviceCount(int count)
{
    m_deviceCount->setText(formatString(str::DeviceCount, {QString::number(count)}));
}

QSize CParamSetWnd::sizeHint() const
{
    return {kFullWidth, kHeight};
}

QSize CParamSetWnd::minimumSizeHint() const
{
    // At 235 pixels the five groups and the count take a line each, which makes 12 + 6 * 32 + 4 =
    // 208 pixels.
    return {kMinimumWidth, heightForWidth(kMinimumWidth)};
}

namespace {

constexpr int kMargin = 25;     // left edge of the first label on every line
constexpr int kGroupGap = 25;   // between one field and the next label
constexpr int kLineHeight = 32; // from one line of fields to the next
constexpr int kFieldTop = 12;   // the first line's fields; labels sit 3 pixels lower

} // namespace

int CParamSetWnd::heightForWidth(int width) const
{
    // Measures without moving anything. Two lines need 12 + 2 * 32 + 4 = 80, exactly kHeight; a
    // third makes it 112.
    const int lines = layOut(width, false);
    return std::max(kHeight, kFieldTop + lines * kLineHeight + 4);
}

void CParamSetWnd::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layOut(width(), true);
}

int CParamSetWnd::layOut(int width, bool apply) const
{
    // This width needs a case of its own: the gateway group ends at 765 + 200 = 965, and the flow
    // below, which keeps 5 pixels free on the right, would wrap it.
    if (width >= kFullWidth) {
        // The full-width layout: every control at its own place, the count below the fields.
        if (apply) {
            const int labelX[] = {25, 175, 315, 540, 765};
            for (std::size_t i = 0; i < m_groups.size(); ++i) {
                const Group &g = m_groups[i];
                g.label->setGeometry(labelX[i], kFieldTop + 3, g.labelWidth, 20);
                g.field->setGeometry(labelX[i] + g.fieldX, kFieldTop, g.fieldWidth, 20);
            }
            m_deviceCount->setGeometry(700, 44, 80, 20);
        }
        return 2;
    }
    // Narrower: label and field stay together and flow onto as many lines as they need; the
    // count follows the last field, on a line of its own when it does not fit beside it.
    int line = 0;
    int x = kMargin;
    auto place = [&](int itemWidth) {
        // The first item of a line stays there however narrow the panel is; otherwise an item too
        // wide for it would leave an empty line above. At width 600 the limit is 595: the first
        // three groups end at 150, 290 and 515, the mask would end at 740 and so opens the next
        // line at x 25.
        if (x > kMargin && x + itemWidth > width - 5) {
            ++line;
            x = kMargin;
        }
        const int at = x;
        x += itemWidth + kGroupGap;
        return at;
    };
    for (const Group &g : m_groups) {
        // place may advance line, so line is read only after this call.
        const int at = place(g.width());
        if (apply) {
            g.label->setGeometry(at, kFieldTop + line * kLineHeight + 3, g.labelWidth, 20);
            g.field->setGeometry(at + g.fieldX, kFieldTop + line * kLineHeight, g.fieldWidth, 20);
        }
    }
    const int at = place(80);
    if (apply)
        m_deviceCount->setGeometry(at, kFieldTop + line * kLineHeight + 3, 80, 20);
    return line + 1;
}
