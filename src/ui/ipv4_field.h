#pragma once
// An IPv4 address field: four parts of 0 to 255 separated by dots, one tab stop for the whole
// field. An empty part reads as 0, so a field left empty reads as 0.0.0.0.

#include <QWidget>

#include <array>

class QLineEdit;

class Ipv4Field : public QWidget {
    Q_OBJECT

public:
    explicit Ipv4Field(QWidget *parent = nullptr);

    /// The address with the first part in the most significant byte.
    quint32 address() const;
    void setAddress(quint32 address);
    void clear();
    /// True when every part is empty.
    bool isBlank() const;
    /// The four parts as typed, joined by dots ("..." when blank).
    QString text() const;

    QSize sizeHint() const override;

signals:
    void addressEdited();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int partIndex(const QObject *object) const;
    void focusPart(int index, bool selectAll);
    QRect dotRect(int index) const;
    void layoutParts();

    std::array<QLineEdit *, 4> m_parts{};
};
