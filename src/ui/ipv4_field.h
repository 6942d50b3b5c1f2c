#pragma once
// An IPv4 address field: one line of up to four parts of digits separated by dots, edited as any
// line edit (select all, type over a selection, paste a whole address, Backspace and Delete). A
// fourth digit typed into a full part starts the next part, a dot or a space typed on an empty
// part is ignored, and nothing typed is changed afterwards: a part above 255 stays as typed and
// the field shows itself invalid. An empty part reads as 0, so a field left empty reads as
// 0.0.0.0.

#include <QWidget>

class QLineEdit;

class Ipv4Field : public QWidget {
    Q_OBJECT

public:
    explicit Ipv4Field(QWidget *parent = nullptr);
    ~Ipv4Field() override;

    /// The address with the first part in the most significant byte; meaningful when isValid().
    quint32 address() const;
    void setAddress(quint32 address);
    void clear();
    /// True when every part is empty.
    bool isBlank() const;
    /// True when the text is an address: at most four parts, each empty or 0 to 255.
    bool isValid() const;
    /// The four parts as typed, without leading zeros, joined by dots ("..." when blank).
    QString text() const;
    /// The line the field edits in.
    QLineEdit *lineEdit() const { return m_edit; }

    QSize sizeHint() const override;

signals:
    void addressEdited();

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showValidity();

    QLineEdit *m_edit = nullptr;
};
