/*
 * Warns that devices of one clinic are connected to different Google Drive accounts. Each of the
 * three warnings runs a coordinator query through UiTask, and its result handler composes a
 * message and passes it to show, which wraps the widget from buildContent in a modal with two
 * buttons. They share the coordinator's single dialog claim: show takes it before building
 * anything, and it has to be given back on every way out, or later mismatch dialogs would be
 * refused. Query failures and empty answers end silently, since these are background notices.
 */
#include "screens/settings/drive_account_mismatch_dialog.h"

#include "runtime/ui_task.h"
#include "services/drive/google_drive_account_coordinator.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// Style is passed as a function of the theme, not as a finished TextStyle, which is why body,
// strong and small below are plain functions. The label comes back without a parent; the layout it
// is added to gives it one. A null name leaves the object name unset.
ClinicalTextLabel* line(const QString& text, ClinicalTextLabel::StyleResolver style, const char* name = nullptr)
{
    auto* label = new ClinicalTextLabel(text, std::move(style));
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    return label;
}

TextStyle body(const AppTheme& t)
{
    return t.textTheme.bodyMedium.withColor(t.colors.ink);
}

TextStyle strong(const AppTheme& t)
{
    return t.textTheme.bodyMedium.withColor(t.colors.ink).withWeight(700);
}

TextStyle small(const AppTheme& t)
{
    return t.textTheme.bodySmall.withColor(t.colors.inkMuted);
}

}  // namespace

// Returns a widget without a parent, so whoever calls it takes ownership; show hands it to the
// dialog. All text is copied into labels while building, so the consistency value need not outlive
// the call.
QWidget* DriveAccountMismatchDialog::buildContent(const DriveAccountConsistency& consistency)
{
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("drive-mismatch-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* inner = new QWidget;
    auto* cardColumn = new QVBoxLayout(inner);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->setSpacing(6);
    cardColumn->addWidget(line(QStringLiteral("This device"), small));
    ClinicalTextLabel* email = line(consistency.currentEmail, strong, "drive-mismatch-current");
    // Selectable so that the account address can be copied out of the dialog.
    email->setSelectable(true);
    cardColumn->addWidget(email);
    const QList<DriveAccountDevice> others = consistency.devicesWithDifferentAccount();
    // With no differing device the heading is left out too, and the card shows just this device's
    // account.
    if (!others.isEmpty()) {
        cardColumn->addWidget(line(QStringLiteral("Devices using a different Google Drive account"), strong));
        for (const DriveAccountDevice& device : others) {
            auto* row = new QWidget;
            // The rows share one object name, so a search for it finds one widget per listed
            // device.
            row->setObjectName(QStringLiteral("drive-mismatch-device"));
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->setSpacing(8);
            rowLayout->addWidget(
                new ClinicalIconView(ClinicalIcon::computer, 18, [](const ClinicalColors& c) { return c.inkMuted; }));
            // Stretch 1 gives the text all the width the icon leaves. A device named Reception
            // reads as "Reception: " followed by its account.
            rowLayout->addWidget(line(device.name + QStringLiteral(": ") + device.email, body), 1);
            cardColumn->addWidget(row);
        }
    }
    auto* card = new ClinicalCard(inner);
    card->setObjectName(QStringLiteral("drive-mismatch-card"));
    card->setTone(ClinicalCardTone::warning);
    card->setTitle(QStringLiteral("Backup account mismatch"));
    column->addWidget(card);

    // The three paragraphs sit outside the card and fall in weight: the consequence in bold, the
    // remedy in body text, and the limits of the keep button in small muted text.
    column->addWidget(line(QStringLiteral("Until every device uses the same Google Drive account, backup and restore may be "
                                          "incomplete across devices."),
                           strong));
    column->addWidget(line(QStringLiteral("Reconnect Google Drive with this clinic's account on the devices listed, or remove "
                                          "devices that no longer belong to this clinic."),
                           body));
    column->addWidget(line(QStringLiteral("Keeping this account affects only this device; it does not change the account on "
                                          "other devices."),
                           small));
    return content;
}

// Returns as soon as the dialog is up, without waiting for an answer; true means it was shown. On
// false or an exception from opening it, this function does not call `closed` itself, so a caller
// relying on that callback must check the result.
bool DriveAccountMismatchDialog::show(QWidget* context, const QString& title, const QString& message,
                                      const DriveAccountConsistency& consistency, std::function<void()> closed)
{
    GoogleDriveAccountCoordinator& coordinator = GoogleDriveAccountCoordinator::instance();
    // The claim comes last on purpose: the short circuit means a null or hidden context returns
    // before the claim is taken, so there is nothing to release.
    if (!context || !context->isVisible() || !coordinator.claimDialog())
        return false;
    auto* later = new ClinicalButton(QStringLiteral("Later"), ClinicalButtonVariant::quiet);
    auto* keep = new ClinicalButton(QString::fromLatin1(KeepLabel), ClinicalButtonVariant::primary);
    keep->setIcon(ClinicalIcon::check);
    later->setObjectName(QStringLiteral("drive-mismatch-later"));
    keep->setObjectName(QStringLiteral("drive-mismatch-keep"));
    ClinicalDialog* dialog = nullptr;
    // From here the claim is held. Normally the close callback releases it, but if opening throws
    // or yields null, it is released here instead.
    try {
        dialog = showClinicalDialog(context, title, ClinicalDialogKind::confirmation, {later, keep}, message,
                                    buildContent(consistency), [closed](std::optional<QVariant>) {
                                        // Released before `closed` runs, so that callback may
                                        // itself open another mismatch dialog. The route's result
                                        // is ignored: both buttons end up here in the same way.
                                        GoogleDriveAccountCoordinator::instance().releaseDialog();
                                        if (closed)
                                            closed();
                                    });
    } catch (...) {
        coordinator.releaseDialog();
        throw;
    }
    if (!dialog) {
        coordinator.releaseDialog();
        return false;
    }
    dialog->setObjectName(QStringLiteral("drive-mismatch-dialog"));
    // Handlers are attached only now because they need the dialog pointer that showClinicalDialog
    // returns. Popping by dialog closes this route in particular; false and true merely tell the
    // two buttons apart.
    later->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
    keep->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    return true;
}

void DriveAccountMismatchDialog::showChangedElsewhere(QWidget* context, const JsonObject& payload)
{
    // The context may be destroyed while the query runs, so the handler holds a guarded pointer
    // and tests it before use. The payload is captured by value for the same reason: the caller's
    // reference may be gone by then.
    QPointer<QWidget> self(context);
    UiTask::run(
        context, [payload] { return GoogleDriveAccountCoordinator::instance().changedElsewhere(payload); },
        [self, payload](UiTask::Outcome<std::optional<DriveAccountConsistency>> outcome) {
            // Two optionals are nested here: the outer one is the task's result, the inner one the
            // coordinator's answer. An empty inner value means there is nothing to warn about, so
            // nothing is shown or counted.
            if (!self || !outcome.ok() || !outcome.value || !*outcome.value)
                return;
            const QString name = payload.value(QStringLiteral("device_name")).toString();
            const QString email = GoogleDriveAccountCoordinator::normalizeEmail(payload.value(QStringLiteral("new_email")).toString());
            // Either part may be missing. With the name "Reception" and no email it reads "Google
            // Drive was changed on Reception."; with neither, "Google Drive was changed on one
            // device."
            const QString message = QStringLiteral("Google Drive was changed on ") + (name.isEmpty() ? QStringLiteral("one device") : name) +
                                    (email.isEmpty() ? QString() : QStringLiteral(" to ") + email) +
                                    QStringLiteral(". For proper use, all devices of this clinic should use the same Google "
                                                   "Drive account.");
            (void)show(self, QStringLiteral("GOOGLE DRIVE CHANGED"), message, **outcome.value);
            // Counted also when another dialog was open.
            GoogleDriveAccountCoordinator::instance().recordDailyWarning();
        });
}

void DriveAccountMismatchDialog::maybeShowTwiceDaily(QWidget* context)
{
    QPointer<QWidget> self(context);
    // The coordinator's dueMismatchWarning decides whether a warning is due; this method keeps no
    // clock or counter, so it can be called freely.
    UiTask::run(
        context, [] { return GoogleDriveAccountCoordinator::instance().dueMismatchWarning(); },
        [self](UiTask::Outcome<std::optional<DriveAccountConsistency>> outcome) {
            if (!self || !outcome.ok() || !outcome.value || !*outcome.value)
                return;
            const QString message = QStringLiteral("A different Google Drive account is connected on one or more devices of "
                                                   "this clinic. For proper use, all devices should use the same Google "
                                                   "Drive account.");
            // Counted also when another dialog was open.
            (void)show(self, QStringLiteral("GOOGLE DRIVE MISMATCH"), message, **outcome.value);
            // Recorded after show and whatever it returned, but not when the query failed or had
            // no answer, so those cases use up none of the allowance.
            GoogleDriveAccountCoordinator::instance().recordDailyWarning();
        });
}

// Meant for the moment after a successful connect. Unlike the other two warnings it records
// nothing, so it does not use up the daily allowance.
void DriveAccountMismatchDialog::showPostConnectIfNeeded(QWidget* context, const QString& connectedEmail)
{
    QPointer<QWidget> self(context);
    UiTask::run(
        context, [connectedEmail] { return GoogleDriveAccountCoordinator::instance().postConnectMismatch(connectedEmail); },
        [self](UiTask::Outcome<std::optional<DriveAccountConsistency>> outcome) {
            if (!self || !outcome.ok() || !outcome.value || !*outcome.value)
                return;
            // The reference points into the outcome, which lives until this handler returns; show
            // has copied what it needs into widgets by then.
            const DriveAccountConsistency& consistency = **outcome.value;
            const QString message = QStringLiteral("This device is now connected to ") + consistency.currentEmail +
                                    QStringLiteral(". The devices listed below are still connected to another Google Drive "
                                                   "account of this clinic.");
            (void)show(self, QStringLiteral("GOOGLE DRIVE CHANGED"), message, consistency);
        });
}
