/*
 * Builds the account deletion dialog and supplies what it shows and calls. The labels and buttons
 * work over one shared DeletionDialogState: the button actions reach it through weak pointers,
 * while a connection on the dialog holds the strong one. Copying and drafting finish on the UI
 * thread, whereas a submit goes to the thread pool through UiTask::run and returns as a receipt or
 * as a failure that submitFailureText puts into words. The busy flag lets one action run at a
 * time, and a stored receipt ends further submits. The policy text is separate and comes from a
 * compiled-in resource.
 */
#include "screens/account_deletion_help.h"

#include "screens/clinic_sign_in_gate.h"
#include "services/registry/registry_account_deletion_failure.h"
#include "services/registry/supabase_registry_account_deletion.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QUrlQuery>

QString AccountDeletionHelp::supportAddress() { return ClinicSignInGate::supportAddress(); }

QUrl AccountDeletionHelp::draftUrl()
{
    // Ends right after "Account email: " so that the person can type the address there.
    const QString body = QStringLiteral("I request deletion of my Halvyra account and associated account data.\n\nAccount email: ");
    QUrl url(QStringLiteral("mailto:") + supportAddress());
    // Each value is percent-encoded on its own, so a space becomes %20 and the blank line %0A%0A,
    // while the = and & written here stay separators.
    url.setQuery(QStringLiteral("subject=") + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("Halvyra account deletion request")))
                     + QStringLiteral("&body=") + QString::fromLatin1(QUrl::toPercentEncoding(body)),
                 QUrl::StrictMode);
    return url;
}

QString AccountDeletionHelp::submitFailureText(const std::exception_ptr& failure)
{
    using Reason = RegistryAccountDeletionFailure::Reason;
    // Rethrowing recovers the type behind the exception_ptr. A null pointer throws nothing and
    // falls through to the general sentence at the end, as do Unavailable and any other exception
    // type.
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const RegistryAccountDeletionFailure& e) {
        switch (e.reason()) {
        case Reason::SignInRequired:
            return QStringLiteral("Sign in again to submit this request, or use the email option below.");
        case Reason::AccountChanged:
            return QStringLiteral("Your signed-in account changed. Close this dialog and open it again to check the account.");
        case Reason::IdentityChanged:
            return QStringLiteral("This account has an earlier request with different sign-in details. Contact support using "
                                  "the email option below.");
        case Reason::Unavailable: break;
        }
    } catch (...) {
    }
    return QStringLiteral("Could not confirm whether your request was recorded. You can retry safely or contact support by email.");
}

AccountDeletionHelp::Registry AccountDeletionHelp::registryOver(std::shared_ptr<SupabaseRegistryAccountDeletion> deletion,
                                                                std::shared_ptr<const void> keepAlive)
{
    // A client built from two nulls keeps both callbacks callable, so the dialog needs no separate
    // path for a missing client.
    if (!deletion)
        deletion = std::make_shared<SupabaseRegistryAccountDeletion>(nullptr, nullptr);
    Registry registry;
    // Both lambdas copy the two shared pointers, so the client and what keepAlive holds last as
    // long as any copy of either callback, including one still running on a worker thread.
    registry.currentAccount = [deletion, keepAlive] { return deletion->currentAccount(); };
    registry.submit = [deletion, keepAlive](const QString& id) { return deletion->submit(id); };
    return registry;
}

AccountDeletionHelp::Registry AccountDeletionHelp::registryFrom(const std::function<Registry()>& source)
{
    // Asks the source again on each call and caches nothing. An empty source would throw if
    // called, hence the test.
    return source ? source() : registryOver(nullptr);
}

namespace {
// The dialog's state: the account it was opened for, busy, the status and the receipt, with
// the widgets that show them.
struct DeletionDialogState {
    // Empty when the dialog was opened without a signed-in account; there is no submit button
    // then.
    std::optional<RegistryDeletionAccount> account;
    bool busy = false;
    // Set when a submit succeeds; from then on the submit action returns early.
    std::optional<RegistryAccountDeletionReceipt> receipt;
    // The widgets belong to the dialog, not to this state. A QPointer turns null when its widget
    // is deleted, which is why the methods below test before use.
    QPointer<ClinicalTextLabel> status;
    QPointer<ClinicalTextLabel> receiptText;
    // Each button is kept with its action because setBusy takes the handler away and needs the
    // original to put it back.
    QList<QPair<QPointer<ClinicalButton>, std::function<void()>>> buttons;
    QPointer<ClinicalButton> submit;

    // Shows the text and announces it. An empty string hides the label and announces nothing, so
    // clearing an old status is silent.
    void setStatus(const QString& text)
    {
        if (!status)
            return;
        status->setText(text);
        status->setVisible(!text.isEmpty());
        status->setAccessibleDescription(text);
        if (!text.isEmpty())
            ClinicalAccessibility::announce(status);
    }
    // Swaps the handlers of the listed buttons: an empty one while busy, the stored action
    // afterwards. The flag is kept as well because the actions test it themselves.
    void setBusy(bool value)
    {
        busy = value;
        for (const auto& [button, action] : buttons)
            if (button)
                button->setOnPressed(value ? std::function<void()>() : action);
    }
    // Expects receipt to be stored first; without it, or once the label is gone, nothing changes.
    // Just the submit button is hidden, so copying and drafting stay available for the follow-up.
    void showReceipt()
    {
        if (!receipt || !receiptText)
            return;
        receiptText->setText(QStringLiteral("Request recorded. Case ID: ") + receipt->caseId
                             + QStringLiteral("\nYour account has not been deleted. Contact support with this case ID for "
                                              "follow-up."));
        receiptText->setVisible(true);
        ClinicalAccessibility::announce(receiptText);
        if (submit)
            submit->setVisible(false);
    }
};

ClinicalTextLabel* selectable(ClinicalTextLabel* label)
{
    label->setSelectable(true);
    return label;
}
}  // namespace

QWidget* AccountDeletionHelp::open(QWidget* context, const std::optional<RegistryDeletionAccount>& account,
                                   const Registry& registry, std::function<bool(const QUrl&)> launch)
{
    // Filled in before draftAction copies launch, so the action has a function to call.
    if (!launch)
        launch = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    auto state = std::make_shared<DeletionDialogState>();
    state->account = account;

    QList<QWidget*> rows;
    if (account) {
        rows << ShellWidgets::text(QStringLiteral("Submit a deletion request for this signed-in account:"), ShellWidgets::Role::body);
        auto* email = selectable(ShellWidgets::text(account->email, ShellWidgets::Role::label));
        email->setObjectName(QStringLiteral("account-deletion-account"));
        rows << email;
        rows << ShellWidgets::text(QStringLiteral("This records your request for review. It does not immediately delete your "
                                                  "account or shared clinic records."),
                                   ShellWidgets::Role::muted);
    }
    auto* receiptText = selectable(ShellWidgets::text(QString(), ShellWidgets::Role::body));
    receiptText->setObjectName(QStringLiteral("account-deletion-receipt"));
    receiptText->setVisible(false);
    ClinicalAccessibility::setLiveRegion(receiptText, true);
    state->receiptText = receiptText;
    rows << receiptText;
    auto* address = selectable(ShellWidgets::text(supportAddress(), ShellWidgets::Role::label));
    address->setObjectName(QStringLiteral("account-deletion-address"));
    rows << address;
    auto* status = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    status->setObjectName(QStringLiteral("account-deletion-status"));
    status->setVisible(false);
    ClinicalAccessibility::setLiveRegion(status, true);
    state->status = status;
    rows << status;
    auto* content = ShellWidgets::column(rows, 10);

    // The state stores these actions in its own button list. A strong pointer captured in them
    // would form a cycle, and the state would outlive the dialog.
    const std::weak_ptr<DeletionDialogState> weak = state;
    auto copyAction = [weak] {
        const auto s = weak.lock();
        if (!s || s->busy)
            return;
        s->setBusy(true);
        s->setStatus(QString());
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard)
            clipboard->setText(supportAddress());
        s->setBusy(false);
        // A missing clipboard is reported as a failed copy, and the address label is selectable so
        // that it can still be copied by hand.
        s->setStatus(clipboard ? QStringLiteral("Email address copied. Send your request to this address.")
                               : QStringLiteral("Could not copy the address. Select the address below or type it into your "
                                                "email app."));
    };
    auto draftAction = [weak, launch] {
        const auto s = weak.lock();
        if (!s || s->busy)
            return;
        s->setBusy(true);
        s->setStatus(QString());
        bool opened = false;
        // An exception from launch counts as not opened, so setBusy(false) is reached either way
        // and the buttons come back.
        try {
            opened = launch(draftUrl());
        } catch (...) {
        }
        s->setBusy(false);
        s->setStatus(opened ? QStringLiteral("Review and send the draft in your email app. Halvyra cannot confirm whether it "
                                             "was sent or received.")
                            : QStringLiteral("The email app could not be opened. Copy the address below and send your request "
                                             "from an email app or website."));
    };
    const auto submitCall = registry.submit;
    auto submitAction = [weak, submitCall] {
        const auto s = weak.lock();
        // Goes on when nothing is running, an account is known, no receipt exists and the button
        // is still there. A failed submit leaves receipt empty, so the person can press again.
        if (!s || s->busy || !s->account || s->receipt || !s->submit)
            return;
        s->setBusy(true);
        s->setStatus(QStringLiteral("Submitting request…"));
        // Copied here on the UI thread, so the worker gets plain values and doesn't touch the
        // dialog's state.
        const QString id = s->account->id;
        // The submit button is the context: if it is deleted while the request runs, the outcome
        // is dropped, though the request itself is not cancelled.
        UiTask::run(
            s->submit.data(),
            [submitCall, id]() -> RegistryAccountDeletionReceipt {
                // Thrown inside the work, so it arrives as a failed outcome and is worded like any
                // other failure.
                if (!submitCall)
                    throw RegistryAccountDeletionFailure(RegistryAccountDeletionFailure::Reason::Unavailable);
                return submitCall(id);
            },
            [weak](UiTask::Outcome<RegistryAccountDeletionReceipt> outcome) {
                const auto s = weak.lock();
                if (!s)
                    return;
                s->setBusy(false);
                if (outcome.ok()) {
                    // Stored before showReceipt, which reads it for the case ID.
                    s->receipt = *outcome.value;
                    s->setStatus(QString());
                    s->showReceipt();
                } else {
                    s->setStatus(submitFailureText(outcome.failure));
                }
            });
    };

    auto* copy = new ClinicalButton(QStringLiteral("Copy email address"), ClinicalButtonVariant::secondary, copyAction);
    copy->setIcon(ClinicalIcon::copy);
    copy->setObjectName(QStringLiteral("account-deletion-copy"));
    // With no account there is nothing to submit, so the draft becomes the primary action.
    auto* draft = new ClinicalButton(QStringLiteral("Open email draft"),
                                     account ? ClinicalButtonVariant::secondary : ClinicalButtonVariant::primary, draftAction);
    draft->setIcon(ClinicalIcon::send);
    draft->setObjectName(QStringLiteral("account-deletion-draft"));
    // The list must hold the same actions the buttons were built with, since setBusy(false)
    // installs whatever is stored here.
    state->buttons << qMakePair(QPointer<ClinicalButton>(copy), std::function<void()>(copyAction))
                   << qMakePair(QPointer<ClinicalButton>(draft), std::function<void()>(draftAction));
    QList<QWidget*> actions{copy, draft};
    if (account) {
        // Created without a handler; the one attached below is also added to the list, so this
        // button is blocked and restored with the other two.
        auto* send = new ClinicalButton(QStringLiteral("Submit deletion request"), ClinicalButtonVariant::primary);
        send->setObjectName(QStringLiteral("account-deletion-submit"));
        send->setIcon(ClinicalIcon::send);
        state->submit = send;
        std::function<void()> action = [submitAction] { submitAction(); };
        send->setOnPressed(action);
        state->buttons << qMakePair(QPointer<ClinicalButton>(send), action);
        actions << send;
    }

    const QString opening =
        account ? QStringLiteral("Submit a request to delete your Halvyra sign-in account and associated account data. You can "
                                 "also contact Orin Vashtel by email.")
                : QStringLiteral("Contact Orin Vashtel at the address below to request deletion of your Halvyra sign-in "
                                 "account and associated account data. Include your account email and say that you want to "
                                 "delete the account.");
    const QString message =
        opening
        + QStringLiteral("\n\nSupport must verify account ownership before deletion. If you manage a shared clinic, explain "
                         "this so access for other staff and handling of clinical records can be reviewed. This does not "
                         "delete your Google account or automatically erase patient records on clinic devices or Drive.\n\n"
                         "Do not send passwords, sign-in codes, recovery phrases, the clinic's access codes or patient "
                         "records. Opening a draft does not submit a request.");
    ClinicalDialog* dialog = showClinicalDialog(context, QStringLiteral("Delete your Halvyra account"),
                                                ClinicalDialogKind::information, actions, message, content);
    // With no dialog nothing else holds the state, so it is freed on return.
    if (!dialog)
        return nullptr;
    dialog->setObjectName(QStringLiteral("account-deletion-dialog"));
    // The dialog owns its state: it lives as long as the dialog is shown.
    QObject::connect(dialog, &QObject::destroyed, [state] {});
    return dialog;
}

// Q_INIT_RESOURCE can't be used inside a namespace, so it sits in a function at file level that
// privacyPolicyText calls.
static void initPolicyAssets() { Q_INIT_RESOURCE(halvyra_assets); }

std::optional<QString> AccountDeletionHelp::privacyPolicyText()
{
    // The comma expression calls the function and yields true. As a static it runs once, before
    // the first attempt to open the resource path.
    static const bool registered = (initPolicyAssets(), true);
    (void)registered;
    QFile file(QStringLiteral(":/halvyra/assets/PRIVACY_POLICY.md"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QString text = QString::fromUtf8(file.readAll());
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Trimming serves the test alone: a file of blank lines counts as empty, while other text is
    // returned with its outer white space intact.
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return text;
}
