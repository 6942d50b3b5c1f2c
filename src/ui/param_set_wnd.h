#pragma once
// The parameter panel along the bottom of the device view: user name and password for logins
// and configuration commands, start address, mask and gateway for an address change, and the
// device count. It keeps no state beyond its controls; the core reads the fields when a command
// needs them. From its full width (965 pixels) up the controls sit at fixed positions that do
// not follow the panel's size; a narrower panel wraps them, each label with its field, onto
// further lines of 32 pixels and grows taller (heightForWidth), so that nothing is cut.

#include <QWidget>

#include <vector>

class QLabel;
class QLineEdit;
class Ipv4Field;

class CParamSetWnd : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY(CParamSetWnd)

public:
    static constexpr int kHeight = 80;
    static constexpr int kFullWidth = 965; ///< narrower panels wrap their controls
    static constexpr int kMinimumWidth = 235; ///< the widest label and field with the margins
    static constexpr int kMaxCredentialLength = 30;

    explicit CParamSetWnd(QWidget *parent = nullptr);

    QString userName() const;
    QString password() const;
    /// Address fields, first part in the most significant byte; an empty field reads as 0.
    quint32 configIp() const;
    quint32 subnetMask() const;
    quint32 gateway() const;
    /// The message (a string id) for the first address field that holds no address, such as a
    /// part above 255, after giving that field the focus; 0 when all three hold one.
    int invalidAddressMessage();
    void setDeviceCount(int count);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Group {
        QWidget *label;
        QWidget *field;
        int labelWidth;
        int fieldX; ///< the field's offset from the label's left edge
        int fieldWidth;
        int width() const { return fieldX + fieldWidth; }
    };

    QLabel *addLabel(int stringId, Qt::Alignment alignment, const QRect &geometry);
    /// Places the controls for `width`; returns the number of lines used.
    int layOut(int width, bool apply) const;

    QLineEdit *m_userEdit = nullptr;
    QLineEdit *m_passwordEdit = nullptr;
    Ipv4Field *m_configIp = nullptr;
    Ipv4Field *m_subnetMask = nullptr;
    Ipv4Field *m_gateway = nullptr;
    QLabel *m_deviceCount = nullptr;
    std::vector<Group> m_groups;
};
