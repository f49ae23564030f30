/*
 * Offers a button whose dialog turns a typed recovery code into a prepared recovery request.
 * openDialog() builds the widgets, shows them as a route and ties them together through one shared
 * RecoveryDialogState. Submitting checks the code, empties the field, locks the dialog and runs
 * the prepare callback as a UiTask, whose outcome either replaces the form with the result or
 * shows a failure message. The button, the dialog and the task can end in any order, so the
 * callbacks hold guarded or weak pointers and check them before use. Closing the dialog clears the
 * field and arms the button again.
 */
#include "screens/emergency_recovery_request.h"

#include "runtime/text_utils.h"
#include "screens/shell_widgets.h"
#include "runtime/state_error.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"

#include <QPointer>
#include <QVBoxLayout>

// Compares explicit ASCII ranges instead of asking QChar for letters or digits, which would also
// accept accented letters and other scripts' digits. A valid code pasted with a space at each end
// (45 characters) passes; one with a space inside fails.
bool EmergencyRecoveryRequestButton::isRecoveryCode(const QString& text)
{
    const QString code = TextUtils::trim(text);
    if (code.size() != 43)
        return false;
    for (const QChar c : code) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
        if (!ok)
            return false;
    }
    return true;
}

QString EmergencyRecoveryRequestButton::resultText(const RegistryEmergencyRecoveryPreparation& preparation)
{
    return QStringLiteral("Recovery request prepared.\nRequest ID: ") + preparation.requestId
           + QStringLiteral("\nExpires (UTC): ") + preparation.expiresAt.toIsoString()
           + QStringLiteral("\nAccess has not been restored.");
}

EmergencyRecoveryRequestButton::EmergencyRecoveryRequestButton(Prepare prepare, QWidget* parent)
    : QWidget(parent), _prepare(std::move(prepare))
{
    _button = new ClinicalButton(QStringLiteral("Request emergency recovery"), ClinicalButtonVariant::quiet);
    _button->setObjectName(QStringLiteral("emergency-recovery-request"));
    arm();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_button);
}

// Sets the handler that openDialog() takes away, so each path that ends or abandons a dialog has
// to come back through here.
void EmergencyRecoveryRequestButton::arm()
{
    _button->setOnPressed([this] { openDialog(); });
}

namespace {
// The dialog's state while it is shown.
struct RecoveryDialogState {
    // Owns none of the widgets: the QPointers turn null when Qt deletes them, which is why each
    // method tests a pointer before using it. busy and prepared are what submitting checks to
    // refuse a second request.
    bool busy = false;
    bool prepared = false;
    QPointer<ClinicalDialog> dialog;
    QPointer<QVBoxLayout> slot;
    QPointer<QWidget> form;
    QPointer<ClinicalTextField> field;
    QPointer<ClinicalTextLabel> message;
    QPointer<ClinicalButton> submit;
    QPointer<ClinicalButton> cancel;

    // An empty text hides the label and announces nothing; this is how an old message is cleared.
    void showMessage(const QString& text)
    {
        if (!message)
            return;
        message->setText(text);
        message->setVisible(!text.isEmpty());
        message->setAccessibleDescription(text);
        if (!text.isEmpty())
            ClinicalAccessibility::announce(message);
    }
    void armCancel()
    {
        // The handler captures a guarded pointer to the button alone, so it does not depend on
        // this state object still existing.
        if (cancel)
            cancel->setOnPressed([b = cancel] {
                if (b)
                    ClinicalNavigator::of(b)->popRouteOf(b, std::nullopt);
            });
    }
    // While busy nothing leaves the dialog: not Cancel, not its close control, not the back key.
    void setBusy(bool value)
    {
        // The two directions must mirror each other: true removes Cancel's handler, and false has
        // to install it again or the dialog would keep a dead button.
        busy = value;
        if (submit)
            submit->setBusy(value);
        if (field)
            field->setFieldEnabled(!value);
        if (dialog)
            dialog->setDismissible(!value);
        if (value) {
            if (cancel)
                cancel->setOnPressed(nullptr);
        } else {
            armCancel();
        }
    }
    // The result replaces the form entirely.
    void showResult(const RegistryEmergencyRecoveryPreparation& preparation)
    {
        // Set before the widgets change, so that a further submit is refused from here on. The
        // field is emptied first because deleting the form takes the field with it.
        prepared = true;
        if (field)
            field->setText(QString());
        // Deleted at once, not later, so the form has left the layout when the result goes in at
        // index 0, above the message label.
        delete form.data();
        auto* result = ShellWidgets::text(EmergencyRecoveryRequestButton::resultText(preparation), ShellWidgets::Role::body);
        result->setObjectName(QStringLiteral("emergency-recovery-result"));
        result->setSelectable(true);
        ClinicalAccessibility::setLiveRegion(result, true);
        if (slot)
            slot->insertWidget(0, result);
        ClinicalAccessibility::announce(result);
        if (dialog)
            dialog->setMessage(EmergencyRecoveryRequestButton::resultMessage());
        // One button remains: Cancel keeps its handler and merely reads "Close".
        if (submit)
            submit->setVisible(false);
        if (cancel)
            cancel->setLabel(QStringLiteral("Close"));
    }
};
}  // namespace

QWidget* EmergencyRecoveryRequestButton::openDialog()
{
    // Covers callers that use openDialog() directly, since removing the button's handler stops
    // only presses.
    if (_open)
        return nullptr;
    _open = true;
    _button->setOnPressed(nullptr);
    auto state = std::make_shared<RecoveryDialogState>();

    auto* field = new ClinicalTextField(QStringLiteral("Emergency recovery code"));
    field->setObjectName(QStringLiteral("emergency-recovery-code"));
    field->setObscureText(true);
    field->setEnableSuggestions(false);
    field->setAutocorrect(false);
    field->setInputAction(ClinicalInputAction::done);
    // An edit that is too long is refused whole, not cut: pasting 129 characters leaves the
    // earlier text, while 128 are accepted. The limit is above 43 so that a code with stray spaces
    // around it still fits and can be trimmed.
    field->setInputFormatters({[](const TextEditingValue& before, const TextEditingValue& after) {
        return after.text.size() > MaxFieldLength ? before : after;
    }});
    auto* form = ShellWidgets::column({field}, 10);
    auto* message = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    message->setObjectName(QStringLiteral("emergency-recovery-message"));
    message->setVisible(false);
    ClinicalAccessibility::setLiveRegion(message, true);
    auto* content = new QWidget;
    auto* slot = new QVBoxLayout(content);
    slot->setContentsMargins(0, 0, 0, 0);
    slot->setSpacing(10);
    slot->addWidget(form);
    slot->addWidget(message);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("emergency-recovery-cancel"));
    auto* submit = new ClinicalButton(QStringLiteral("Prepare recovery request"), ClinicalButtonVariant::primary);
    submit->setObjectName(QStringLiteral("emergency-recovery-submit"));
    submit->setBusyLabel(QStringLiteral("Preparing request…"));
    state->field = field;
    state->form = form;
    state->message = message;
    state->slot = slot;
    state->submit = submit;
    state->cancel = cancel;

    QPointer<EmergencyRecoveryRequestButton> self(this);
    ClinicalDialog* dialog = nullptr;
    // The builder captures locals by reference, so it has to run before this call returns; the
    // null test on dialog below relies on the same thing.
    try {
        showClinicalDialogRoute(
            [&](QWidget*) -> QWidget* {
                dialog = new ClinicalDialog(ClinicalDialogKind::form, QStringLiteral("Recovery request"), formMessage(),
                                            content, {cancel, submit}, true);
                return dialog;
            },
            this, false,
            [self, state](std::optional<QVariant>) {
                // The code does not outlive the dialog.
                if (state->field)
                    state->field->setText(QString());
                // The code is cleared above even when the button itself is already gone; only the
                // rest needs it.
                if (!self)
                    return;
                self->_open = false;
                self->_dialog = nullptr;
                self->arm();
            });
    } catch (...) {
        // No dialog came up, so the button is made usable again before the error goes on to the
        // caller.
        _open = false;
        arm();
        throw;
    }
    // The builder did not run, so no dialog has adopted these three widgets and they must be
    // deleted here. Deleting content also removes the form, the field and the message.
    if (!dialog) {
        delete content;
        delete cancel;
        delete submit;
        _open = false;
        arm();
        return nullptr;
    }
    dialog->setObjectName(QStringLiteral("emergency-recovery-dialog"));
    _dialog = dialog;
    state->dialog = dialog;
    // The empty body is intended: the capture keeps the state alive until the dialog is destroyed,
    // which lets the weak pointers below lock for that long.
    QObject::connect(dialog, &QObject::destroyed, [state] {});

    const std::weak_ptr<RecoveryDialogState> weak = state;
    // Typing again removes the message about the previous attempt.
    field->setOnChanged([weak](const QString&) {
        const auto s = weak.lock();
        if (s && s->message && s->message->isVisible())
            s->showMessage(QString());
    });
    auto submitAction = [self, weak] {
        // Enter in the field arrives here without passing the submit button, so busy and prepared
        // are tested here and not left to the button's look.
        const auto s = weak.lock();
        if (!self || !s || !s->field || s->busy || s->prepared)
            return;
        const QString code = TextUtils::trim(s->field->text());
        // A malformed code stays in the field to be corrected; one that passes is wiped below, so
        // after a failed request it has to be typed again.
        if (!isRecoveryCode(code)) {
            s->showMessage(invalidCode());
            return;
        }
        s->showMessage(QString());
        s->field->setText(QString());
        s->field->clearFocus();
        s->setBusy(true);
        // The task gets its own copies of the callback and the code, so it touches neither the
        // button nor the field while it runs.
        auto prepare = self->_prepare;
        UiTask::run(
            s->dialog.data(),
            [prepare, code]() -> RegistryEmergencyRecoveryPreparation {
                if (!prepare)
                    throw StateError(QStringLiteral("not_configured"));
                return prepare(code);
            },
            [weak](UiTask::Outcome<RegistryEmergencyRecoveryPreparation> outcome) {
                const auto s = weak.lock();
                if (!s)
                    return;
                // Has to precede showResult(), which deletes the field: this call enables the
                // field again and gives Cancel back the handler it needs as "Close".
                s->setBusy(false);
                if (outcome.ok())
                    s->showResult(*outcome.value);
                else
                    s->showMessage(failed());
            });
    };
    submit->setOnPressed(submitAction);
    field->setOnSubmitted([submitAction](const QString&) { submitAction(); });
    state->armCancel();
    // The code is typed at once.
    field->editor()->setFocus(Qt::OtherFocusReason);
    return dialog;
}
