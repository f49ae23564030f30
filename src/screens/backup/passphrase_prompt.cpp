#include "screens/backup/passphrase_prompt.h"

#include "services/backup/clinic_backup_service.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QPointer>
#include <QTimer>

bool PassphrasePrompt::ask(QWidget* context, const QString& confirmText, const QString& message, const QString& title,
                           std::function<void(std::optional<QString>)> done)
{
    auto* field = new ClinicalTextField(QStringLiteral("Backup passphrase"));
    field->setObjectName(QString::fromLatin1(kFieldName));
    field->setObscureText(true);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    cancel->setObjectName(QString::fromLatin1(kCancelName));
    auto* submit = new ClinicalButton(confirmText, ClinicalButtonVariant::primary);
    submit->setObjectName(QString::fromLatin1(kSubmitName));
    QPointer<ClinicalTextField> typed(field);
    ClinicalDialog* dialog = showClinicalDialog(
        context, title, ClinicalDialogKind::confirmation, {cancel, submit}, message, field,
        [typed, done = std::move(done)](std::optional<QVariant> result) {
            // What was typed does not stay in the closed dialog's field.
            if (typed)
                typed->setText(QString());
            if (done)
                done(result ? std::optional<QString>(result->toString()) : std::nullopt);
        });
    if (!dialog) {
        delete field;
        delete cancel;
        delete submit;
        return false;
    }
    QPointer<ClinicalDialog> shown(dialog);
    const auto close = [shown](std::optional<QVariant> result) {
        if (!shown)
            return;
        if (ClinicalNavigator* nav = ClinicalNavigator::of(shown))
            nav->popRouteOf(shown, std::move(result));
    };
    const auto trySubmit = [typed, close] {
        if (!typed)
            return;
        const QString text = typed->text();
        if (const std::optional<QString> problem = ClinicBackupService::passphraseProblem(text)) {
            typed->setErrorText(problem);
            return;
        }
        typed->setErrorText(std::nullopt);
        close(QVariant(text));
    };
    cancel->setOnPressed([close] { close(std::nullopt); });
    submit->setOnPressed(trySubmit);
    field->setOnSubmitted([trySubmit](const QString&) { trySubmit(); });
    QTimer::singleShot(0, field, [typed] {
        if (typed)
            typed->setFocus(Qt::OtherFocusReason);
    });
    return true;
}
