/*
 * Drives the account deletion dialog through its button and registry client against a local
 * server, and checks what a user reads at each outcome. `Registry` supplies the sign-in and the
 * scripted replies, and its `side()` turns them into the two functions the dialog calls; `Page`
 * hosts the button, opens the dialog and reads it by label or object name. The reply must be set
 * before `submit()`, which runs until the status text has moved on. Counting the calls to one RPC
 * shows whether a request reached the server.
 */
#include "screens/account_deletion_help.h"
#include "screens/account_deletion_help_button.h"
#include "services/registry/supabase_registry_account_deletion.h"
#include "support/google_registry_sign_in.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {
// Given to the sign-in as its time; the receipt's `requested_at` names the same instant.
const Instant kNow = Instant::fromUtc(2026, 5, 1, 6, 0, 0);
const QString kRpc = QStringLiteral("registry_v2_request_account_deletion");
const QString kCase = QStringLiteral("6f1c2a4e-8b3d-4f5a-9c7e-1d2b3a4c5e6f");
// Expected in three cases below: no registry at all, a 503 reply and a closed port. The text
// claims neither success nor failure.
const QString kUnavailable =
    QStringLiteral("Could not confirm whether your request was recorded. You can retry safely or contact support by email.");

// The local registry server with a Google registry sign-in, and the dialog's registry side
// over it as the running program builds it.
struct Registry : GoogleRegistrySignIn {
    // Starts at the fixture's own server, which the base class has already built when this
    // initializer runs. A test that changes it does so before calling `side()`.
    QString origin = server.origin();

    Registry() : GoogleRegistrySignIn(kNow) {}
    AccountDeletionHelp::Registry side()
    {
        // The calls go to `origin` as it is now (a test points them at a closed port).
        auto invoker = invokerAt(origin);
        auto deletion = std::make_shared<SupabaseRegistryAccountDeletion>(auth, invoker);
        // Both functions hold the shared pointer, so the deletion client lives on after `side()`
        // returns, as long as the dialog keeps either of them.
        return {[deletion] { return deletion->currentAccount(); }, [deletion](const QString& id) { return deletion->submit(id); }};
    }
    // The handler keeps its own copy of `reply` and runs it for each call, so a response is built
    // when the request arrives. A later answer takes the place of the earlier one, which lets one
    // dialog meet several outcomes in turn.
    void answer(std::function<LocalHttpsResponse()> reply)
    {
        server.onRpc(kRpc, [reply](const FakeRegistryServer::RpcCall&) { return reply(); });
    }
    void answerReceipt()
    {
        answer([this] {
            return server.result(JsonObject{{QStringLiteral("case_id"), kCase},
                                            {QStringLiteral("requested_at"), "2026-05-01T06:00:00.000Z"},
                                            {QStringLiteral("status"), "requested"},
                                            {QStringLiteral("account_deletion_complete"), false}});
        });
    }
};

// Runs four rounds because handling one event can post another, such as a layout request. It does
// not wait for the network, so code that expects a reply calls it inside `waitUntil`.
void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// A page with the deletion button, in a window.
struct Page {
    QWidget window;
    // Becomes a child of `window` through the layout, so the window deletes it.
    ClinicalNavigator* nav = new ClinicalNavigator;
    ClinicalButton* button = nullptr;

    Page(const AccountDeletionHelp::Registry& registry, std::function<bool(const QUrl&)> launch = nullptr)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(nav);
        auto* page = new QWidget;
        auto* pageLayout = new QVBoxLayout(page);
        button = new AccountDeletionHelpButton(registry, std::move(launch));
        pageLayout->addWidget(button);
        nav->push(page);
        window.resize(800, 600);
        window.show();
        settle();
    }
    ClinicalDialog* open()
    {
        // The dialog need not exist when `activate()` returns, so it is looked for after each
        // `settle()`. The lookup after the wait gives the caller null if none appeared.
        button->activate();
        waitUntil([&] {
            settle();
            return window.findChild<ClinicalDialog*>() != nullptr;
        });
        return window.findChild<ClinicalDialog*>();
    }
    ClinicalDialog* dialog() const { return window.findChild<ClinicalDialog*>(); }
    // `isVisibleTo()` leaves out buttons hidden within the dialog, whatever the state of the
    // window. The order is that of the widget tree, and the tests compare whole lists, so moving a
    // button in the dialog can fail them.
    QStringList buttons() const
    {
        QStringList labels;
        for (auto* b : dialog()->findChildren<ClinicalButton*>())
            if (b->isVisibleTo(dialog()) && b->label() != QString())
                labels << b->label();
        return labels;
    }
    // Finds hidden and disabled buttons too, unlike `buttons()`. The signed-in test needs that to
    // press the submit button after the receipt has hidden it.
    ClinicalButton* buttonNamed(const QString& label) const
    {
        for (auto* b : dialog()->findChildren<ClinicalButton*>())
            if (b->label() == label)
                return b;
        return nullptr;
    }
    // A missing label, a hidden one and an empty one all give an empty string, so an empty result
    // means that the user sees no such text, not that the widget is gone.
    QString shown(const char* key) const
    {
        auto* label = dialog()->findChild<ClinicalTextLabel*>(QLatin1String(key));
        return label && label->isVisibleTo(dialog()) ? label->text() : QString();
    }
    // Submits and waits for the request to end.
    void submit()
    {
        ClinicalButton* send = buttonNamed(QStringLiteral("Submit deletion request"));
        ASSERT_NE(send, nullptr);
        // The three checks after this run before `settle()` gives the event loop a turn, so the
        // busy text and the disabled buttons must be set by `activate()` itself. Once events run,
        // the reply may replace them.
        send->activate();
        EXPECT_EQ(shown("account-deletion-status"), QStringLiteral("Submitting request…"));
        EXPECT_FALSE(send->isActionEnabled()) << "every button waits while the request runs";
        EXPECT_FALSE(buttonNamed(QStringLiteral("Copy email address"))->isActionEnabled());
        // An empty status ends the wait too: a recorded request clears it and fills the receipt
        // label instead.
        waitUntil([&] {
            settle();
            return shown("account-deletion-status") != QStringLiteral("Submitting request…");
        });
    }
};
}  // namespace

// Without a registry sign-in only the e-mail route is offered, and its outcomes are said plainly.
TEST(AccountDeletionDialog, WithoutASignInOnlyTheEmailRouteIsOffered)
{
    Registry r;  // nobody signed in
    // Captured by reference, so the test can flip it and get the other outcome from the same
    // dialog.
    bool opens = false;
    QUrl launched;
    Page page(r.side(), [&](const QUrl& url) {
        launched = url;
        return opens;
    });
    ClinicalDialog* dialog = page.open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(page.buttons(), (QStringList{QStringLiteral("Copy email address"), QStringLiteral("Open email draft")}));
    // With no submit button beside it the draft is the main action; the signed-in test finds the
    // same button secondary.
    EXPECT_EQ(page.buttonNamed(QStringLiteral("Open email draft"))->variant(), ClinicalButtonVariant::primary);
    EXPECT_TRUE(page.shown("account-deletion-account").isEmpty());
    EXPECT_EQ(page.shown("account-deletion-address"), AccountDeletionHelp::supportAddress());

    page.buttonNamed(QStringLiteral("Open email draft"))->activate();
    EXPECT_EQ(page.shown("account-deletion-status"), QStringLiteral("The email app could not be opened. Copy the address below "
                                                                    "and send your request from an email app or website."));
    EXPECT_EQ(launched, AccountDeletionHelp::draftUrl());
    EXPECT_EQ(launched.toString(QUrl::FullyEncoded),
              QStringLiteral("mailto:") + AccountDeletionHelp::supportAddress()
                  + QStringLiteral("?subject=Halvyra%20account%20deletion%20request&body=I%20request%20deletion%20of%20my%20"
                                   "Halvyra%20account%20and%20associated%20account%20data.%0A%0AAccount%20email%3A%20"));
    opens = true;
    page.buttonNamed(QStringLiteral("Open email draft"))->activate();
    EXPECT_EQ(page.shown("account-deletion-status"), QStringLiteral("Review and send the draft in your email app. Halvyra cannot "
                                                                    "confirm whether it was sent or received."));
    EXPECT_EQ(r.server.rpcCount(kRpc), 0);
}

// A screen the composition handed no registry (a build without one) still opens the dialog: there
// is no account, only the e-mail route, and a submit is unavailable rather than a crash.
TEST(AccountDeletionDialog, WithoutARegistryTheDialogOffersTheEmailRouteAndASubmitIsUnavailable)
{
    const AccountDeletionHelp::Registry none = AccountDeletionHelp::registryFrom({});
    // Both functions are set even for an empty registry, so they can be called without a test for
    // null. The first then returns no account and the second throws.
    ASSERT_TRUE(none.currentAccount && none.submit);
    EXPECT_FALSE(none.currentAccount());
    std::exception_ptr failure;
    try {
        (void)none.submit(QStringLiteral("account"));
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(AccountDeletionHelp::submitFailureText(failure), kUnavailable);

    Page page(none, [](const QUrl&) { return true; });
    ASSERT_NE(page.open(), nullptr);
    EXPECT_EQ(page.buttons(), (QStringList{QStringLiteral("Copy email address"), QStringLiteral("Open email draft")}));
    EXPECT_TRUE(page.shown("account-deletion-account").isEmpty());
}

// Signed in: the request goes to the registry; its receipt is shown once and the submit
// button goes, so one dialog submits at most one request. A refusal and an unreachable
// registry each give their sentence and leave the request to be tried again.
TEST(AccountDeletionDialog, ASignedInAccountSubmitsOnceAndEachFailureSaysWhatHappened)
{
    Registry r;
    r.signIn(QStringLiteral("doctor@clinic.example.in"), QStringLiteral("104000000000000000001"));
    Page page(r.side());
    page.open();
    EXPECT_EQ(page.buttons(), (QStringList{QStringLiteral("Copy email address"), QStringLiteral("Open email draft"),
                                           QStringLiteral("Submit deletion request")}));
    EXPECT_EQ(page.buttonNamed(QStringLiteral("Open email draft"))->variant(), ClinicalButtonVariant::secondary);
    EXPECT_EQ(page.shown("account-deletion-account"), QStringLiteral("doctor@clinic.example.in"));

    // The failures come before the receipt, because the receipt takes the submit button away. Each
    // further `page.submit()` also shows that the dialog accepts another try.
    r.answer([&r] { return r.server.error(QStringLiteral("registry_deletion_identity_changed")); });
    page.submit();
    EXPECT_EQ(page.shown("account-deletion-status"), QStringLiteral("This account has an earlier request with different sign-in "
                                                                    "details. Contact support using the email option below."));
    r.answer([&r] { return r.server.error(QStringLiteral("registry_session_revoked")); });
    page.submit();
    EXPECT_EQ(page.shown("account-deletion-status"),
              QStringLiteral("Sign in again to submit this request, or use the email option below."));
    r.server.failAll(LocalHttpsResponse::json(503, "{}"));
    page.submit();
    EXPECT_EQ(page.shown("account-deletion-status"), kUnavailable);
    // Lifts the 503, so that the next submit gets the scripted receipt.
    r.server.failAll(std::nullopt);
    EXPECT_TRUE(page.shown("account-deletion-receipt").isEmpty()) << "no failure claims a request";

    r.answerReceipt();
    page.submit();
    EXPECT_EQ(page.shown("account-deletion-status"), QString());
    EXPECT_EQ(page.shown("account-deletion-receipt"),
              QStringLiteral("Request recorded. Case ID: ") + kCase
                  + QStringLiteral("\nYour account has not been deleted. Contact support with this case ID for follow-up."));
    EXPECT_EQ(page.buttons(), (QStringList{QStringLiteral("Copy email address"), QStringLiteral("Open email draft")}));
    // Earlier submits may already be counted, so the check below compares with this count and not
    // with zero.
    const int calls = r.server.rpcCount(kRpc);
    page.buttonNamed(QStringLiteral("Submit deletion request"))->activate();  // hidden, and refused if reached
    settle();
    EXPECT_EQ(r.server.rpcCount(kRpc), calls);
}

TEST(AccountDeletionDialog, AnUnreachableRegistryOrAnotherSignInFailsTheSubmit)
{
    Registry r;
    r.signIn(QStringLiteral("doctor@clinic.example.in"), QStringLiteral("104000000000000000001"));
    r.answerReceipt();
    {
        FakeRegistryServer stopped;  // its port is closed once it goes
        r.origin = stopped.origin();
    }
    Page unreachable(r.side());
    unreachable.open();
    unreachable.submit();
    EXPECT_EQ(unreachable.shown("account-deletion-status"), kUnavailable);

    // A new side and page are needed, since the first ones were built for the closed port.
    r.origin = r.server.origin();
    Page page(r.side());
    page.open();
    // Another Google user signs in on this device while the dialog is open.
    r.signIn(QStringLiteral("reception@clinic.example.in"), QStringLiteral("104000000000000000002"));
    page.submit();
    EXPECT_EQ(page.shown("account-deletion-status"),
              QStringLiteral("Your signed-in account changed. Close this dialog and open it again to check the account."));
    // The first submit went to the closed port and the second was turned down before the RPC was
    // sent, although a receipt was waiting for both.
    EXPECT_EQ(r.server.rpcCount(kRpc), 0);
}
