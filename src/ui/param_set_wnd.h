#pragma once
// The parameter panel along the bottom of the device view: user name and password for logins
// and configuration commands, start address, mask and gateway for an address change, and the
// device count. It keeps no state beyond its controls; the core reads the fields when a command
// needs them. The controls sit at fixed positions that do not follow the panel's size.

#include <QWidget>

class QLabel;
class QLineEdit;
class Ipv4Field;

class CParamSetWnd : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY(CParamSetWnd)

public:
    static constexpr int kHeight = 80;
    static constexpr int kMaxCredentialLength = 30;

    explicit CParamSetWnd(QWidget *parent = nullptr);

    QString userName() const;
    QString password() const;
    /// Address fields, first part in the most significant byte; an empty field reads as 0.
    quint32 configIp() const;
    quint32 subnetMask() const;
    quint32 gateway() const;
    void setDeviceCount(int count);

    QSize sizeHint() const override;

private:
    QLabel *addLabel(int stringId, Qt::Alignment alignment, const QRect &geometry);

    QLineEdit *m_userEdit = nullptr;
    QLineEdit *m_passwordEdit = nullptr;
    Ipv4Field *m_configIp = nullptr;
    Ipv4Field *m_subnetMask = nullptr;
    Ipv4Field *m_gateway = nullptr;
    QLabel *m_deviceCount = nullptr;
};
