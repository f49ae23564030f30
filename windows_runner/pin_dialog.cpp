#include "pin_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessaro::security {

PinDialog::PinDialog(PresencePrompt::Purpose purpose, bool previousPinRefused, QWidget* parent)
    : QDialog(parent), _purpose(purpose)
{
    const bool choosing = purpose == PresencePrompt::Purpose::choosePin;
    setWindowTitle(choosing ? tr("Set up this device's PIN") : tr("Confirm it's you"));
    setObjectName(QStringLiteral("PinDialog"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(choosing ? tr("Choose a PIN for this device's security key. You will enter it to "
                                           "confirm sensitive actions. Use %1 to %2 characters.")
                                            .arg(kMinimumPinLength)
                                            .arg(kMaximumPinLength)
                                      : tr("Enter this device's PIN to confirm."),
                             this);
    intro->setWordWrap(true);

    layout->addWidget(intro);
    _pin = new QLineEdit(this);
    _pin->setObjectName(QStringLiteral("pin"));
    _pin->setEchoMode(QLineEdit::Password);
    _pin->setMaxLength(kMaximumPinLength);
    _pin->setPlaceholderText(tr("PIN"));
    layout->addWidget(_pin);
    if (choosing) {
        _repeat = new QLineEdit(this);
        _repeat->setObjectName(QStringLiteral("repeat"));
        _repeat->setEchoMode(QLineEdit::Password);
        _repeat->setMaxLength(kMaximumPinLength);
        _repeat->setPlaceholderText(tr("Repeat the PIN"));
        layout->addWidget(_repeat);
    }
    _note = new QLabel(this);
    _note->setWordWrap(true);
    _note->setText(previousPinRefused ? tr("That PIN was not accepted. Try again. After several wrong PINs this "
                                           "device's security chip locks for a while.")
                                      : QString());
    _note->setVisible(previousPinRefused);
    layout->addWidget(_note);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    _ok = buttons->button(QDialogButtonBox::Ok);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(_pin, &QLineEdit::textChanged, this, &PinDialog::updateAcceptable);
    if (_repeat)
        connect(_repeat, &QLineEdit::textChanged, this, &PinDialog::updateAcceptable);
    updateAcceptable();
    // A window does not follow the height its wrapped sentences need at its width;
    // the width is fixed and the height set from it.
    setFixedWidth(460);
    setMinimumHeight(layout->totalHeightForWidth(460));
    _pin->setFocus();
}

PinDialog::~PinDialog()
{
    _pin->clear();
    if (_repeat)
        _repeat->clear();
}

void PinDialog::updateAcceptable()
{
    const qsizetype length = _pin->text().size();
    bool ok = length >= kMinimumPinLength && length <= kMaximumPinLength;
    if (_repeat && ok && _repeat->text() != _pin->text()) {
        ok = false;
        if (!_repeat->text().isEmpty() && _repeat->text().size() >= length) {
            _note->setText(tr("The two PINs differ."));
            _note->setVisible(true);
        }
    } else if (_repeat) {
        _note->setVisible(false);
    }
    _ok->setEnabled(ok);
}

SecureBuffer PinDialog::takePin()
{
    QString text = _pin->text();
    QByteArray utf8 = text.toUtf8();
    SecureBuffer pin = SecureBuffer::takeFrom(utf8);
    SecureBuffer::wipe(text.data(), size_t(text.size()) * sizeof(QChar));
    _pin->clear();
    if (_repeat)
        _repeat->clear();
    return pin;
}

}  // namespace tessaro::security
