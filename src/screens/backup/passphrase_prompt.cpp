/*
 * Builds the passphrase dialog, checks what is typed and passes the result to the caller once the
 * dialog closes. Submitting and cancelling both go through one close helper, which pops the
 * dialog's route with the text or with nothing; the dialog's result callback then empties the
 * fields and calls the caller's function. The lambdas hold guarded pointers, because they can
 * outlive the widgets they refer to.
 */
#include "screens/backup/passphrase_prompt.h"

#include "services/backup/clinic_backup_service.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

bool PassphrasePrompt::ask(QWidget* context, const QString& confirmText, const QString& message, const QString& title,
                           std::function<void(std::optional<QString>)> done, bool chooseNew)
{
    auto* field = new ClinicalTextField(QStringLiteral("Backup passphrase"));
    field->setObjectName(QString::fromLatin1(kFieldName));
    field->setObscureText(true);
    ClinicalTextField* repeat = nullptr;
    QWidget* content = field;
    if (chooseNew) {
        repeat = new ClinicalTextField(QStringLiteral("Type the passphrase again"));
        repeat->setObjectName(QString::fromLatin1(kRepeatName));
        repeat->setObscureText(true);
        content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        column->addWidget(field);
        column->addWidget(repeat);
    }
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    cancel->setObjectName(QString::fromLatin1(kCancelName));
    auto* submit = new ClinicalButton(confirmText, ClinicalButtonVariant::primary);
    submit->setObjectName(QString::fromLatin1(kSubmitName));
    QPointer<ClinicalTextField> typed(field);
    QPointer<ClinicalTextField> again(repeat);
    ClinicalDialog* dialog = showClinicalDialog(
        context, title, ClinicalDialogKind::confirmation, {cancel, submit}, message, content,
        [typed, again, done = std::move(done)](std::optional<QVariant> result) {
            // What was typed does not stay in the closed dialog's fields.
            if (typed)
                typed->setText(QString());
            if (again)
                again->setText(QString());
            // An empty result means the dialog was dismissed; an accepted passphrase comes back as
            // the string put into the QVariant by trySubmit.
            if (done)
                done(result ? std::optional<QString>(result->toString()) : std::nullopt);
        });
    // No dialog took the widgets over, so they are deleted here. Deleting the content also deletes
    // both fields, which are its children when there are two; otherwise the content is the field
    // itself.
    if (!dialog) {
        delete content;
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
    // Kept apart from the pointer, since a null second field could mean either that none was asked
    // for or that it has been destroyed.
    const bool twice = chooseNew;
    const auto trySubmit = [typed, again, twice, close] {
        if (!typed || (twice && !again))
            return;
        const QString text = typed->text();
        if (const std::optional<QString> problem = ClinicBackupService::passphraseProblem(text)) {
            typed->setErrorText(problem);
            return;
        }
        typed->setErrorText(std::nullopt);
        // Compared only once the first field passes the rule, and compared exactly: "Rose 7" and
        // "rose 7" differ, so the dialog stays open.
        if (twice) {
            if (again->text() != text) {
                again->setErrorText(QStringLiteral("The two passphrases are not the same. Type it again."));
                return;
            }
            again->setErrorText(std::nullopt);
        }
        close(QVariant(text));
    };
    cancel->setOnPressed([close] { close(std::nullopt); });
    submit->setOnPressed(trySubmit);
    if (repeat) {
        // Enter in the first field moves on to the second; Enter there submits.
        QPointer<ClinicalTextField> next(repeat);
        field->setOnSubmitted([next](const QString&) {
            if (next)
                next->setFocus(Qt::OtherFocusReason);
        });
        repeat->setOnSubmitted([trySubmit](const QString&) { trySubmit(); });
    } else {
        field->setOnSubmitted([trySubmit](const QString&) { trySubmit(); });
    }
    // Focus is set on the next turn of the event loop, after the current call has returned. With
    // the field as context, the timer does nothing if the field is destroyed first.
    QTimer::singleShot(0, field, [typed] {
        if (typed)
            typed->setFocus(Qt::OtherFocusReason);
    });
    return true;
}
