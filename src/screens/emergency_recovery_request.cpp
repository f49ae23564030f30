#include "screens/emergency_recovery_request.h"

#include "runtime/text_utils.h"
#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/ui_task.h"

#include <QPointer>
#include <QVBoxLayout>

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

EmergencyRecoveryRequestButton::EmergencyRecoveryRequestButton(Prepare prepare, QWidget* parent)
    : QWidget(parent), _prepare(std::move(prepare))
{
    _button = new ClinicalButton(QStringLiteral("Request emergency recovery"), ClinicalButtonVariant::quiet, [this] { openDialog(); });
    _button->setObjectName(QStringLiteral("emergency-recovery-request"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_button);
}

QWidget* EmergencyRecoveryRequestButton::openDialog()
{
    if (_open)
        return nullptr;
    _open = true;
    _button->setOnPressed(nullptr);
    auto* field = new ClinicalTextField(QStringLiteral("Emergency recovery code"));
    field->setObjectName(QStringLiteral("emergency-recovery-code"));
    field->setObscureText(true);
    field->setEnableSuggestions(false);
    field->setAutocorrect(false);
    auto* message = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    message->setVisible(false);
    auto* result = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    result->setObjectName(QStringLiteral("emergency-recovery-result"));
    result->setVisible(false);
    auto* content = ShellWidgets::column({field, result, message}, 10);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* submit = new ClinicalButton(QStringLiteral("Prepare recovery request"), ClinicalButtonVariant::primary);
    submit->setObjectName(QStringLiteral("emergency-recovery-submit"));
    submit->setBusyLabel(QStringLiteral("Preparing request…"));
    QPointer<EmergencyRecoveryRequestButton> self(this);
    QWidget* shown = showClinicalDialogRoute(
        [&](QWidget*) -> QWidget* {
            return new ClinicalDialog(
                ClinicalDialogKind::form, QStringLiteral("Recovery request"),
                QStringLiteral("Use this only when no administrator device is available. A recovery operator must hold your "
                               "clinic’s offline recovery kit.\n\nCompleting recovery revokes the other devices and requires you "
                               "to sign in again. Creating this request does not restore access."),
                content, {cancel, submit}, true);
        },
        this, false,
        [self](std::optional<QVariant>) {
            if (!self)
                return;
            self->_open = false;
            self->_button->setOnPressed([raw = self.data()] { raw->openDialog(); });
        });
    if (!shown) {
        _open = false;
        _button->setOnPressed([this] { openDialog(); });
        return nullptr;
    }
    QPointer<ClinicalTextField> codeField(field);
    QPointer<ClinicalTextLabel> messageLabel(message), resultLabel(result);
    QPointer<ClinicalButton> submitButton(submit), cancelButton(cancel);
    auto showMessage = [messageLabel](const QString& text) {
        if (!messageLabel)
            return;
        messageLabel->setText(text);
        messageLabel->setVisible(!text.isEmpty());
        messageLabel->setAccessibleDescription(text);
    };
    field->setOnChanged([showMessage, messageLabel](const QString&) {
        if (messageLabel && messageLabel->isVisible())
            showMessage(QString());
    });
    auto prepared = std::make_shared<bool>(false);
    auto submitAction = [self, codeField, submitButton, cancelButton, resultLabel, showMessage, prepared] {
        if (!self || !codeField || !submitButton || submitButton->isBusy() || *prepared)
            return;
        const QString code = TextUtils::trim(codeField->text());
        if (!isRecoveryCode(code)) {
            showMessage(invalidCode());
            return;
        }
        showMessage(QString());
        codeField->setText(QString());
        codeField->clearFocus();
        submitButton->setBusy(true);
        if (cancelButton)
            cancelButton->setOnPressed(nullptr);
        auto prepare = self->_prepare;
        UiTask::run(
            self.data(), [prepare, code] { return prepare(code); },
            [codeField, submitButton, cancelButton, resultLabel, showMessage, prepared](UiTask::Outcome<EmergencyRecoveryPreparation> outcome) {
                if (submitButton)
                    submitButton->setBusy(false);
                if (cancelButton)
                    cancelButton->setOnPressed([b = cancelButton] { ClinicalNavigator::of(b)->popRouteOf(b, std::nullopt); });
                if (!outcome.ok()) {
                    showMessage(failed());
                    return;
                }
                *prepared = true;
                if (codeField)
                    codeField->setVisible(false);
                if (submitButton)
                    submitButton->setVisible(false);
                if (cancelButton)
                    cancelButton->setLabel(QStringLiteral("Close"));
                if (resultLabel) {
                    const QString text = QStringLiteral("Give this request ID to your recovery operator.\n\nRecovery request prepared.\n"
                                                        "Request ID: ")
                                         + outcome.value->requestId + QStringLiteral("\nExpires (UTC): ")
                                         + outcome.value->expiresAt.toIsoString() + QStringLiteral("\nAccess has not been restored.");
                    resultLabel->setText(text);
                    resultLabel->setVisible(true);
                    resultLabel->setAccessibleDescription(text);
                }
            });
    };
    submit->setOnPressed(submitAction);
    field->setOnSubmitted([submitAction](const QString&) { submitAction(); });
    cancel->setOnPressed([cancel] { ClinicalNavigator::of(cancel)->popRouteOf(cancel, std::nullopt); });
    return shown;
}
