#include "ui/ipv4_field.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QValidator>

#include <algorithm>

namespace {

constexpr int kParts = 4;
constexpr int kPartDigits = 3;

/// Digits and dots in at most four parts of at most three digits. Spaces and line breaks (a
/// pasted address may carry them) are dropped; a fourth digit at the end of the last part
/// starts a new part. Parts above 255 are kept as typed (the text is then not acceptable).
class AddressValidator final : public QValidator {
public:
    using QValidator::QValidator;

    State validate(QString &input, int &pos) const override
    {
        for (qsizetype i = input.size() - 1; i >= 0; --i) {
            if (input.at(i).isSpace()) {
                input.remove(i, 1);
                if (pos > i)
                    --pos;
            }
        }
        for (const QChar c : input)
            if (!c.isDigit() && c != QLatin1Char('.'))
                return Invalid;
        // Typing on at the end of a full last part goes on in the next part.
        for (;;) {
            const qsizetype lastDot = input.lastIndexOf(QLatin1Char('.'));
            const qsizetype lastStart = lastDot + 1;
            if (input.size() - lastStart <= kPartDigits || input.count(QLatin1Char('.')) >= kParts - 1)
                break;
            const qsizetype at = lastStart + kPartDigits;
            input.insert(at, QLatin1Char('.'));
            if (pos > at)
                ++pos;
        }
        const QStringList parts = input.split(QLatin1Char('.'));
        if (parts.size() > kParts)
            return Invalid;
        bool complete = parts.size() == kParts;
        for (const QString &part : parts) {
            if (part.size() > kPartDigits)
                return Invalid;
            if (part.isEmpty() || part.toUInt() > 255)
                complete = false;
        }
        return complete ? Acceptable : Intermediate;
    }
};

/// The parts of `text`, four of them (missing ones empty).
QStringList partsOf(const QString &text)
{
    QStringList parts = text.split(QLatin1Char('.'));
    while (parts.size() < kParts)
        parts << QString();
    return parts;
}

} // namespace

Ipv4Field::Ipv4Field(QWidget *parent)
    : QWidget(parent)
{
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("addressEdit"));
    m_edit->setValidator(new AddressValidator(m_edit));
    m_edit->setMaxLength(kParts * kPartDigits + kParts - 1);
    m_edit->installEventFilter(this);
    connect(m_edit, &QLineEdit::textEdited, this, [this] { emit addressEdited(); });
    connect(m_edit, &QLineEdit::textChanged, this, &Ipv4Field::showValidity);
    // Leading zeros go once the address is complete and the field is left.
    connect(m_edit, &QLineEdit::editingFinished, this, [this] {
        if (isValid() && !isBlank() && m_edit->text() != text())
            m_edit->setText(text());
    });
    setFocusProxy(m_edit);
    setFocusPolicy(Qt::StrongFocus);
}

// The line edit outlives this part of the object: QWidget's destructor takes its focus away and
// deletes it, and the focus-out would otherwise reach this field's handlers half destroyed.
Ipv4Field::~Ipv4Field()
{
    m_edit->removeEventFilter(this);
    disconnect(m_edit, nullptr, this, nullptr);
}

quint32 Ipv4Field::address() const
{
    quint32 value = 0;
    for (const QString &part : partsOf(m_edit->text()).mid(0, kParts))
        value = (value << 8) | std::min(part.toUInt(), 255u);
    return value;
}

void Ipv4Field::setAddress(quint32 address)
{
    QStringList parts;
    for (int i = 0; i < kParts; ++i)
        parts << QString::number((address >> (8 * (kParts - 1 - i))) & 0xFFu);
    m_edit->setText(parts.join(QLatin1Char('.')));
}

void Ipv4Field::clear()
{
    m_edit->clear();
}

bool Ipv4Field::isBlank() const
{
    const QString text = m_edit->text();
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c == QLatin1Char('.'); });
}

bool Ipv4Field::isValid() const
{
    const QStringList parts = m_edit->text().split(QLatin1Char('.'));
    if (parts.size() > kParts)
        return false;
    return std::all_of(parts.begin(), parts.end(), [](const QString &part) {
        bool ok = part.isEmpty();
        if (!ok && part.size() <= kPartDigits)
            ok = part.toUInt(&ok) <= 255 && ok;
        return ok;
    });
}

QString Ipv4Field::text() const
{
    QStringList parts = partsOf(m_edit->text());
    for (QString &part : parts) {
        bool ok = false;
        const uint value = part.toUInt(&ok);
        if (ok && value <= 255)
            part = QString::number(value);
    }
    return parts.join(QLatin1Char('.'));
}

QSize Ipv4Field::sizeHint() const
{
    const QSize line = m_edit->sizeHint();
    const int text = m_edit->fontMetrics().horizontalAdvance(QStringLiteral("000.000.000.000"));
    return {std::max(line.width(), text + 16), line.height()};
}

void Ipv4Field::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_edit->setGeometry(rect());
}

void Ipv4Field::showValidity()
{
    // A part above 255 shows in the error colour until it is corrected.
    QPalette pal = palette();
    if (!isValid())
        pal.setColor(QPalette::Text, Qt::red);
    m_edit->setPalette(pal);
}

bool Ipv4Field::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_edit && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool plain = !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (plain && (key->key() == Qt::Key_Period || key->key() == Qt::Key_Space) && !m_edit->hasSelectedText()) {
            const QString text = m_edit->text();
            const int at = m_edit->cursorPosition();
            // On an empty part a dot does nothing; before a dot it steps over it; a space is a dot.
            if (at == 0 || text.at(at - 1) == QLatin1Char('.'))
                return true;
            if (at < text.size() && text.at(at) == QLatin1Char('.')) {
                m_edit->setCursorPosition(at + 1);
                return true;
            }
            if (key->key() == Qt::Key_Space) {
                m_edit->insert(QStringLiteral("."));
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}
