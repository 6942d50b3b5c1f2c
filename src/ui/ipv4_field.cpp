#include "ui/ipv4_field.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

namespace {

constexpr int kFrameMargin = 2;
constexpr int kDotWidth = 6;

} // namespace

Ipv4Field::Ipv4Field(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_MacShowFocusRect);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);

    // 0 to 255 in up to three digits, or empty; anything else cannot be typed. Leading zeros
    // are dropped when the part is left.
    static const QRegularExpression part(QStringLiteral("(25[0-5]|2[0-4][0-9]|[01]?[0-9]?[0-9])?"));
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
        auto *edit = new QLineEdit(this);
        edit->setFrame(false);
        edit->setAlignment(Qt::AlignCenter);
        edit->setMaxLength(3);
        edit->setValidator(new QRegularExpressionValidator(part, edit));
        edit->setContextMenuPolicy(Qt::NoContextMenu);
        // The field is one tab stop, like a single control; the parts are reached with the
        // dot, the arrow keys or the mouse.
        edit->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        edit->installEventFilter(this);
        connect(edit, &QLineEdit::textEdited, this, [this, i](const QString &text) {
            if (text.size() == 3 && i + 1 < m_parts.size())
                focusPart(int(i) + 1, true);
            emit addressEdited();
        });
        connect(edit, &QLineEdit::editingFinished, edit, [edit] {
            if (!edit->text().isEmpty())
                edit->setText(QString::number(edit->text().toUInt()));
        });
        m_parts[i] = edit;
    }
    setFocusProxy(m_parts[0]);
    setFocusPolicy(Qt::StrongFocus);
}

quint32 Ipv4Field::address() const
{
    quint32 value = 0;
    for (const QLineEdit *edit : m_parts)
        value = (value << 8) | (edit->text().toUInt() & 0xFFu);
    return value;
}

void Ipv4Field::setAddress(quint32 address)
{
    for (std::size_t i = 0; i < m_parts.size(); ++i)
        m_parts[i]->setText(QString::number((address >> (8 * (3 - i))) & 0xFFu));
}

void Ipv4Field::clear()
{
    for (QLineEdit *edit : m_parts)
        edit->clear();
}

bool Ipv4Field::isBlank() const
{
    return std::all_of(m_parts.begin(), m_parts.end(), [](const QLineEdit *e) { return e->text().isEmpty(); });
}

QString Ipv4Field::text() const
{
    QStringList parts;
    for (const QLineEdit *edit : m_parts)
        parts << edit->text();
    return parts.join(QLatin1Char('.'));
}

QSize Ipv4Field::sizeHint() const
{
    const int digits = fontMetrics().horizontalAdvance(QStringLiteral("000"));
    return {4 * (digits + 6) + 3 * kDotWidth + 2 * kFrameMargin, fontMetrics().height() + 2 * kFrameMargin + 2};
}

void Ipv4Field::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QStyleOptionFrame frame;
    frame.initFrom(this);
    frame.rect = rect();
    frame.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, this);
    frame.midLineWidth = 0;
    frame.state |= QStyle::State_Sunken;
    if (std::any_of(m_parts.begin(), m_parts.end(), [](const QLineEdit *e) { return e->hasFocus(); }))
        frame.state |= QStyle::State_HasFocus;
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &frame, &painter, this);

    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    for (int i = 0; i < 3; ++i)
        painter.drawText(dotRect(i), Qt::AlignCenter, QStringLiteral("."));
}

void Ipv4Field::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutParts();
}

void Ipv4Field::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        layoutParts();
}

QRect Ipv4Field::dotRect(int index) const
{
    const int inner = width() - 2 * kFrameMargin;
    const int partWidth = (inner - 3 * kDotWidth) / 4;
    const int x = kFrameMargin + (index + 1) * partWidth + index * kDotWidth;
    return {x, kFrameMargin, kDotWidth, height() - 2 * kFrameMargin};
}

void Ipv4Field::layoutParts()
{
    const int inner = width() - 2 * kFrameMargin;
    const int partWidth = std::max(0, (inner - 3 * kDotWidth) / 4);
    const int h = std::max(0, height() - 2 * kFrameMargin);
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
        const int x = kFrameMargin + int(i) * (partWidth + kDotWidth);
        m_parts[i]->setGeometry(x, kFrameMargin, partWidth, h);
    }
}

int Ipv4Field::partIndex(const QObject *object) const
{
    for (std::size_t i = 0; i < m_parts.size(); ++i)
        if (m_parts[i] == object)
            return int(i);
    return -1;
}

void Ipv4Field::focusPart(int index, bool selectAll)
{
    if (index < 0 || index >= int(m_parts.size()))
        return;
    QLineEdit *edit = m_parts[std::size_t(index)];
    edit->setFocus(Qt::OtherFocusReason);
    if (selectAll)
        edit->selectAll();
}

bool Ipv4Field::eventFilter(QObject *watched, QEvent *event)
{
    const int index = partIndex(watched);
    if (index >= 0 && event->type() == QEvent::FocusIn) {
        update();
    } else if (index >= 0 && event->type() == QEvent::FocusOut) {
        update();
    } else if (index >= 0 && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        QLineEdit *edit = m_parts[std::size_t(index)];
        const bool plain = !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (plain && (key->key() == Qt::Key_Period || key->key() == Qt::Key_Space)) {
            if (!edit->text().isEmpty())
                focusPart(index + 1, true);
            return true;
        }
        if (plain && key->key() == Qt::Key_Right && edit->cursorPosition() == edit->text().size()
            && !edit->hasSelectedText() && index + 1 < int(m_parts.size())) {
            focusPart(index + 1, false);
            m_parts[std::size_t(index + 1)]->setCursorPosition(0);
            return true;
        }
        if (plain && (key->key() == Qt::Key_Left || key->key() == Qt::Key_Backspace)
            && edit->cursorPosition() == 0 && !edit->hasSelectedText() && index > 0) {
            QLineEdit *previous = m_parts[std::size_t(index - 1)];
            focusPart(index - 1, false);
            previous->setCursorPosition(int(previous->text().size()));
            if (key->key() == Qt::Key_Backspace) {
                previous->backspace();
                emit addressEdited();
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
