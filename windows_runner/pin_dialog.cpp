/*
 * Builds the PIN window and decides when its text may be accepted. The purpose chosen at
 * construction fixes the layout: choosing a PIN adds a repeat field, confirming one leaves _repeat
 * null, and the other methods test that pointer. Each text change runs updateAcceptable, which
 * arms or disarms the accept button, while Enter and the button both end in submit. After
 * acceptance the caller fetches the PIN with takePin while the dialog still exists.
 */
#include "pin_dialog.h"

#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "theme/clinical_theme_mode.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QKeyEvent>
#include <QVBoxLayout>

namespace tessaro::security {

namespace {

constexpr int kWidth = 460;

// An explicit choice returns first, so the stored mode is then not consulted.
bool useDarkPalette(std::optional<bool> dark)
{
    if (dark)
        return *dark;
    // The program's own copy of the design system has not been told the user's choice.
    ClinicalThemeMode::restore();
    return ClinicalThemeMode::current() == ClinicalThemeMode::Mode::dark;
}

// Masked text hides any change made by autocorrection, so it is turned off along with suggestions.
// The keyboard is the text one because a PIN may hold letters.
ClinicalTextField* pinField(const QString& label, const QString& objectName, QWidget* parent)
{
    auto* field = new ClinicalTextField(label, parent);
    field->setObscureText(true);
    field->setEnableSuggestions(false);
    field->setAutocorrect(false);
    field->setKeyboardType(ClinicalKeyboardType::text);
    // The editor itself cuts longer input, pasted text included, at 64.
    field->lineEditor()->setMaxLength(PinDialog::kMaximumPinLength);
    field->setObjectName(objectName);
    return field;
}

}  // namespace

// Builds the message from up to three parts. The action "Sign the record" gains a full stop and a
// blank line after it; a blank action is left out, so the text starts with the PIN sentence. The
// count of tries is added only when it is known.
QString PinDialog::confirmMessage(const PresencePrompt::Details& details)
{
    QString action = details.action.trimmed();
    if (!action.isEmpty() && !action.endsWith(u'.'))
        action += u'.';
    QString message = action.isEmpty() ? QString() : action + QStringLiteral("\n\n");
    message += tr("Enter the PIN set for this computer's security chip when it was set up. This is not your staff "
                  "sign-in PIN.");
    if (details.triesLeft) {
        // Exactly 1 takes the singular sentence; other counts, 0 included, take the plural one.
        const int left = *details.triesLeft;
        message += u' ';
        message += left == 1 ? tr("1 wrong PIN more and the chip locks for a while.")
                             : tr("%1 wrong PINs more and the chip locks for a while.").arg(left);
    }
    return message;
}

// The not-chip-PIN case is tested first because such a PIN was never tried, so the warning about
// wrong PINs would mislead. An empty result means that there is nothing to say, and the
// constructor then hides the note.
QString PinDialog::refusalNote(bool previousPinRefused, const PresencePrompt::Details& details)
{
    if (details.notChipPin)
        return tr("That is not this computer's security chip PIN, so it was not tried and does not count. A staff "
                  "sign-in PIN does not work here.");
    if (previousPinRefused)
        return tr("That PIN was not accepted. Try again. After several wrong PINs this computer's security chip "
                  "locks for a while.");
    return QString();
}

PinDialog::PinDialog(PresencePrompt::Purpose purpose, bool previousPinRefused, QWidget* parent, std::optional<bool> dark,
                     const PresencePrompt::Details& details)
    : QDialog(parent), _purpose(purpose)
{
    const bool choosing = purpose == PresencePrompt::Purpose::choosePin;
    setWindowTitle(choosing ? tr("Set up this device's PIN") : tr("Confirm it's you"));
    setObjectName(QStringLiteral("PinDialog"));
    auto* scope = new AppThemeScope(this, 200, false);
    scope->setTheme(useDarkPalette(dark) ? AppTheme::darkTheme() : AppTheme::lightTheme());

    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    _pin = pinField(tr("PIN"), QStringLiteral("pin"), content);
    column->addWidget(_pin);
    if (choosing) {
        _repeat = pinField(tr("Repeat the PIN"), QStringLiteral("repeat"), content);
        column->addWidget(_repeat);
    }
    // When a PIN is being chosen, the refusal arguments are ignored and the note starts hidden.
    const QString refusal = choosing ? QString() : refusalNote(previousPinRefused, details);
    _note = new ClinicalTextLabel(refusal, [](const AppTheme& t) { return t.input.errorStyle; }, content);
    _note->setObjectName(QStringLiteral("note"));
    _note->setVisible(!refusal.isEmpty());
    column->addWidget(_note);

    _cancel = new ClinicalButton(tr("Cancel"), ClinicalButtonVariant::secondary, [this] { reject(); });
    _cancel->setObjectName(QStringLiteral("cancel"));
    // Created without a callback; updateAcceptable supplies one once the text qualifies.
    _ok = new ClinicalButton(choosing ? tr("Set PIN") : tr("Confirm"), ClinicalButtonVariant::primary);
    _ok->setObjectName(QStringLiteral("ok"));
    const QString message = choosing ? tr("Choose a PIN for this computer's security chip. You will enter it to "
                                          "confirm sensitive actions. Use %1 to %2 characters; a PIN unlike the "
                                          "staff sign-in PINs (longer, or with letters) is easiest to tell apart.")
                                           .arg(kMinimumPinLength)
                                           .arg(kMaximumPinLength)
                                     : confirmMessage(details);
    // Not dismissible in the design system's sense (no navigator to pop): Escape and Cancel
    // reject this window instead.
    _surface = new ClinicalDialog(choosing ? ClinicalDialogKind::form : ClinicalDialogKind::confirmation,
                                  windowTitle(), message, content, {_cancel, _ok}, false, this);
    // Key events sent to the surface pass through eventFilter first, ahead of the surface's own
    // Escape handling.
    _surface->installEventFilter(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(_surface);
    setAutoFillBackground(true);
    QPalette ground = palette();
    ground.setColor(QPalette::Window, AppTheme::of(this).colors.canvas);
    setPalette(ground);

    // Every change of the text counts, typed or set.
    const auto submitted = [this](const QString&) { submit(); };
    connect(_pin->lineEditor(), &QLineEdit::textChanged, this, &PinDialog::updateAcceptable);
    _pin->setOnSubmitted(submitted);
    if (_repeat) {
        connect(_repeat->lineEditor(), &QLineEdit::textChanged, this, &PinDialog::updateAcceptable);
        _repeat->setOnSubmitted(submitted);
    }
    // Sets the button's first state, since no text change has happened yet.
    updateAcceptable();
    // A window does not follow the height its wrapped sentences need at its width: the
    // width is fixed and the height is the one the dialog surface asks for at it.
    setFixedWidth(kWidth);
    // With margins of 16 the surface gets 460 - 32 = 428 pixels of width. Its own margins are
    // added to the area offered, and the 4000 leaves the height practically unbounded. The top and
    // bottom margins are then added to the height it asks for.
    const QMargins m = layout->contentsMargins();
    const QMargins around = ClinicalDialog::marginsFor(kWidth);
    const QSize area(kWidth - m.left() - m.right() + around.left() + around.right(), 4000);
    setFixedHeight(_surface->placementFor(area).height() + m.top() + m.bottom());
    _pin->editor()->setFocus();
}

// Covers the ways out that never call takePin, such as Cancel. Clearing a filled field emits
// textChanged and so runs updateAcceptable, which needs the other widgets; it has to happen here,
// before the base destructor deletes the children.
PinDialog::~PinDialog()
{
    _pin->lineEditor()->clear();
    if (_repeat)
        _repeat->lineEditor()->clear();
}

QString PinDialog::pinText() const
{
    return _pin->lineEditor()->text();
}

QString PinDialog::repeatText() const
{
    return _repeat ? _repeat->lineEditor()->text() : QString();
}

// Length counts UTF-16 units, so a character outside the basic plane counts as two. When there is
// a repeat field, both texts must also be equal.
bool PinDialog::acceptable() const
{
    const qsizetype length = pinText().size();
    const bool ok = length >= kMinimumPinLength && length <= kMaximumPinLength;
    return ok && (!_repeat || repeatText() == pinText());
}

void PinDialog::updateAcceptable()
{
    if (_repeat) {
        // The error waits until the repeat is at least as long as the PIN, so it does not show
        // while the user is still typing. For the PIN 4821, a repeat of 482 shows nothing and 4822
        // shows the error.
        const QString pin = pinText();
        const QString repeat = repeatText();
        const bool differ = pin.size() >= kMinimumPinLength && !repeat.isEmpty() && repeat.size() >= pin.size()
            && repeat != pin;
        _repeat->setErrorText(differ ? std::optional<QString>(tr("The two PINs differ.")) : std::nullopt);
        if (!differ && _note->text() == tr("The two PINs differ."))
            _note->setVisible(false);
    }
    _ok->setOnPressed(acceptable() ? std::function<void()>([this] { submit(); }) : std::function<void()>());
}

// Checks again because Enter in a field calls this directly, whatever state the button is in.
void PinDialog::submit()
{
    if (acceptable())
        accept();
}

bool PinDialog::eventFilter(QObject* watched, QEvent* event)
{
    // The design-system dialog answers Escape itself; here Escape cancels the window.
    if (watched == _surface && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Escape with a modifier held is not taken here and goes on to the surface.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            // Qt sends ShortcutOverride ahead of the KeyPress. Accepting it makes the key arrive
            // as an ordinary press, and rejecting only on the press keeps one keystroke from
            // cancelling twice.
            if (event->type() == QEvent::KeyPress)
                reject();
            event->accept();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// A second call yields an empty PIN, because the first one empties the fields.
SecureBuffer PinDialog::takePin()
{
    QString text = pinText();
    QByteArray utf8 = text.toUtf8();
    SecureBuffer pin = SecureBuffer::takeFrom(utf8);
    SecureBuffer::wipe(text.data(), size_t(text.size()) * sizeof(QChar));
    // The PIN field goes first: an empty PIN never counts as differing, so no mismatch error
    // appears while the repeat is still filled.
    _pin->lineEditor()->clear();
    if (_repeat)
        _repeat->lineEditor()->clear();
    return pin;
}

}  // namespace tessaro::security
