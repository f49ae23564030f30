// Every sentence the registry administration tiles show for a failed ceremony.

#include "runtime/format_error.h"
#include "screens/settings/registry_failure_sentences.h"
#include "screens/settings/settings_screen.h"
#include "services/registry/enrollment_challenge_expired.h"
#include "services/registry/enrollment_challenge_invalid.h"
#include "services/registry/enrollment_key_mismatch.h"
#include "services/registry/enrollment_signature_mismatch.h"
#include "services/registry/registry_auth_rejected.h"
#include "services/registry/registry_auth_unavailable.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_device_enrollment_invalid.h"
#include "services/registry/registry_session_invalid.h"
#include "services/security/device_user_presence_refused.h"

#include <gtest/gtest.h>

namespace {

// Takes the error by value and keeps its exact type in the pointer, because the type is what picks
// the sentence. Passing an error through a reference to a base class would cut it down to that
// base, and the row would then test the wrong kind.
template <typename E>
std::exception_ptr make(E e)
{
    // The exception is stored without being thrown here. The pointer shares ownership of it, so a
    // failure can sit in a table, be described several times, or be put inside another error as
    // its cause.
    return std::make_exception_ptr(std::move(e));
}

// A refusal by the registry is one type for all its codes, so the code alone decides the sentence.
// Several codes may share one: the revoked, expired and denied sessions all read as a lapsed
// session with the advice to sign in again.
std::exception_ptr denied(const char* code) { return make(RegistryAuthorizationDenied(QString::fromUtf8(code))); }

// The sentences are compared whole, so a changed word, dash or piece of advice fails here. Some
// rows reach one sentence by different routes: a self_revocation mismatch and the refusal
// registry_self_revocation_forbidden both say that a device cannot revoke itself. Other rows pin
// the fallbacks, where the code is quoted inside the sentence, as with session_identity, or where
// an empty reason reads as "no reason given".
TEST(RegistryFailureSentences, GoldenTableOfEveryKindAndCode)
{
    // Each row is independent of the rest, so a new kind or code needs only a row of its own. The
    // order has no effect on the result, as every failure is described by itself.
    const struct {
        // An exception pointer lets errors of unrelated types share one column. It can also carry
        // a nested error: the unavailable registry that wraps registry_rate_limited must read as
        // too many attempts, not as a registry out of reach.
        std::exception_ptr failure;
        // Held as UTF-8 bytes, since many sentences contain a long dash. They have to be decoded
        // as UTF-8 for the comparison; read as Latin-1, each dash would turn into several other
        // characters and the row would fail.
        const char* sentence;
    } table[] = {
        {make(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::cancelled)), "you cancelled the confirmation — nothing was changed"},
        {make(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::timedOut)), "the confirmation was not completed in time — try again"},
        {make(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::lockedOut)),
         "the screen lock is blocked after too many attempts — unlock this device the usual way first, then try again"},
        {make(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::failed)), "this device could not confirm it was you — try again"},
        {make(EnrollmentSignatureMismatch()),
         "the new device's keys do not match the registration the clinic holds for it, so its request cannot be trusted — "
         "have that device use \"Release this device\" and set up again"},
        {make(EnrollmentKeyMismatch()),
         "the new device's keys do not match the registration the clinic holds for it, so its request cannot be trusted — "
         "have that device use \"Release this device\" and set up again"},
        {make(EnrollmentChallengeExpired()),
         "the one-minute approval window closed before this device finished checking it — have the new device send its "
         "request again and approve promptly; if that repeats, check this device's clock, because the window is measured "
         "against it"},
        {make(EnrollmentChallengeInvalid()),
         "the approval window read longer than the registry issues, which means this device's clock disagrees with the "
         "clinic registry — check this device's date, time and time zone, then have the new device send its request again"},
        {make(RegistryAuthorizationMismatch(QStringLiteral("authorization_revision"))),
         "another device changed the clinic at the same moment — refresh and try again"},
        {make(RegistryAuthorizationMismatch(QStringLiteral("device_admin_authority"))), "this device is not an administrator of the clinic"},
        {make(RegistryAuthorizationMismatch(QStringLiteral("approval_authority"))), "this device is not an administrator of the clinic"},
        {make(RegistryAuthorizationMismatch(QStringLiteral("rebind_admin_required"))), "this device is not an administrator of the clinic"},
        {make(RegistryAuthorizationMismatch(QStringLiteral("rebind_device_state"))),
         "this device's registration is mid-way through a clinic change — let it finish syncing, then start the move again"},
        {make(RegistryAuthorizationMismatch(QStringLiteral("self_revocation"))), "a device cannot revoke itself"},
        {make(RegistryAuthorizationMismatch(QStringLiteral("session_identity"))),
         "the registry refused (session_identity) — refresh and try again"},
        {make(RegistrySessionInvalid(QStringLiteral("result.fields"))), "result.fields"},
        {make(RegistryAuthUnavailable(QStringLiteral("no_client_id"))), "RegistryAuthUnavailable(no_client_id)"},
        {make(RegistryDeviceEnrollmentInvalid(QStringLiteral("receipt"))),
         "the clinic registry's reply to the approval could not be read (receipt) — try the approval again, and send that "
         "word to support if it repeats"},
        {make(RegistryDeviceEnrollmentInvalid(QString())),
         "the clinic registry's reply to the approval could not be read (no reason given) — try the approval again, and "
         "send that word to support if it repeats"},
        {make(RegistryAuthRejected(RegistryAuthRejected::Reason::googleAccountRequired)), "the Google sign-in closed before an account was chosen"},
        {make(RegistryAuthRejected(RegistryAuthRejected::Reason::googleAccountSubstitution)),
         "a different Google account signed in — choose exactly the account named for the move"},
        {make(RegistryAuthRejected(RegistryAuthRejected::Reason::googleCredentialsRequired)),
         "Google did not grant this device access to Drive — sign in again and allow the Drive permission it asks for"},
        {make(RegistryAuthRejected(RegistryAuthRejected::Reason::callbackRejected)),
         "the sign-in page came back without an approval — leave the browser open until it says Halvyra connected, then "
         "try again"},
        {make(RegistryAuthRejected(RegistryAuthRejected::Reason::driveConsentChanged)),
         "Google sign-in could not be completed (drive_consent_changed) — that is a fault in the app or the clinic "
         "registry, not in the Google account; send that word to support"},
        {make(RegistryCallTimeout()), "the clinic registry did not answer in time — check the connection and try again"},
        {denied("registry_last_administrator_required"),
         "this is the last administrator device of the clinic — make another device admin first"},
        {denied("registry_self_revocation_forbidden"), "a device cannot revoke itself"},
        {denied("registry_role_required"), "this device is not an administrator of the clinic"},
        {denied("registry_admin_required"), "this device is not an administrator of the clinic"},
        {denied("registry_session_revoked"), "the registry session of this device has lapsed — sign in again"},
        {denied("registry_session_expired"), "the registry session of this device has lapsed — sign in again"},
        {denied("registry_session_denied"), "the registry session of this device has lapsed — sign in again"},
        {denied("registry_rate_limited"), "too many attempts in a short time — wait a minute and try again"},
        {denied("registry_enrollment_challenge_invalid"),
         "the approval window (about a minute) lapsed — have the new device send its request again, then approve promptly"},
        {denied("registry_proof_invalid"),
         "the approval window (about a minute) lapsed — have the new device send its request again, then approve promptly"},
        {denied("registry_device_envelope_required"),
         "the device is approved but has not received the clinic key — use \"Deliver clinic key\""},
        {denied("registry_epoch_roster_changed"),
         "the device roster changed while the rotation was in flight — start the rotation again"},
        {denied("registry_epoch_conflict"), "the clinic key state changed underneath this action — try again"},
        {denied("registry_rebind_conflict"),
         "this preparation can no longer be spent — it was already used, it expired, or it was prepared on another device; "
         "clear it, and prepare the move again if the clinic has not moved"},
        {denied("registry_rebind_email_mismatch"),
         "the Google account chosen is not the one named for the move — pick exactly that account in the sign-in"},
        {denied("registry_google_binding_mismatch"),
         "this clinic is bound to a different Google account — sign in with the Google account the clinic is bound to"},
        {denied("registry_auth_required"),
         "the clinic registry needs a Google sign-in that has not completed — sign in again on this device, then retry"},
        {denied("registry_google_identity_required"),
         "the clinic registry needs a Google sign-in that has not completed — sign in again on this device, then retry"},
        {denied("registry_device_denied"),
         "this device is not approved for the clinic, or its approval was withdrawn — another administrator must approve it "
         "again"},
        {denied("registry_idempotency_conflict"),
         "a different version of this action was already sent from this device — reopen this screen and try once more"},
        {denied("registry_intent_expired"), "the authorization for this action expired before it was spent — try again"},
        {denied("registry_intent_conflict"),
         "another action from this device is already in flight — wait for it to finish, then try again"},
        {denied("registry_counter_exhausted"),
         "this device's action counter is exhausted, so it can seal no further admin actions — send the words \"counter "
         "exhausted\" to support"},
        {denied("registry_authority_changed"),
         "the clinic changed its security keys since this device last connected — reopen this screen so it can catch up, "
         "then try again"},
        {denied("registry_acknowledgements_pending"),
         "another device has not acknowledged a recent security change — open Halvyra on the clinic's other devices, then "
         "retry"},
        {denied("registry_bootstrap_denied"),
         "the clinic registry refused this request (registry_bootstrap_denied) — that is a fault in the app or the "
         "registry, not in the clinic; send that word to support"},
        // The unreachable registry: its cause when known, else the unreachable sentence.
        {make(RegistryAuthorizationUnavailable()), "the clinic registry could not be reached — check the connection and try again"},
        {make(RegistryAuthorizationUnavailable(QStringLiteral("x"), denied("registry_rate_limited"))),
         "too many attempts in a short time — wait a minute and try again"},
        // Unlisted kinds give their type name.
        {make(FormatError(QStringLiteral("bad"))), "FormatError"},
    };
    // A mismatch does not stop the loop, so one run shows every sentence that differs. The second
    // argument is left out, which gives registry_rebind_conflict its general reading, a
    // preparation that can no longer be spent. The other reading of that code is checked in the
    // next test.
    for (const auto& row : table)
        EXPECT_EQ(SettingsScreen::describeRegistryFailure(row.failure), QString::fromUtf8(row.sentence));
}

// The same failure can need different words depending on the action under way, and the finished
// message adds a tone to the sentence. These cases cover both: the two readings of the rebind
// conflict, then the cancelled prompt, the blocked screen lock and the plain failure.
TEST(RegistryFailureSentences, AccountMoveConflictAndCeremonyMessages)
{
    // One conflict is used for all three checks that follow, so any difference in the text comes
    // from the arguments and not from the error.
    const auto conflict = denied("registry_rebind_conflict");
    // With the flag set, the conflict is read as coming from preparing the move. The clinic is
    // then already on the account asked for, and telling the person to clear an old preparation
    // would mislead.
    EXPECT_EQ(SettingsScreen::describeRegistryFailure(conflict, true),
              QStringLiteral("this clinic is already on that Google account — there is nothing to move"));
    // The message is put together from "Could not", the action as the caller words it, a colon and
    // the sentence. The action therefore has to be a bare verb phrase in lower case, such as
    // "prepare the account move". The flag is passed on to the sentence, and with no fourth
    // argument nothing is added at the end.
    EXPECT_EQ(RegistryFailureSentences::ceremonyFailure(conflict, QStringLiteral("prepare the account move"), true).text,
              QStringLiteral("Could not prepare the account move: this clinic is already on that Google account — there is "
                             "nothing to move"));
    // Without the flag, the conflict while finishing keeps its general reading, even though the
    // action also concerns the account move: the flag decides, not the wording. Only the start is
    // compared here, so the closing mark handed in as the fourth argument is not checked by this
    // line.
    EXPECT_TRUE(RegistryFailureSentences::ceremonyFailure(conflict, QStringLiteral("finish the account move"), false, QStringLiteral("!"))
                    .text.startsWith(QStringLiteral("Could not finish the account move: this preparation can no longer be spent")));

    using M = RegistryFailureSentences::Message;
    // A cancelled prompt is the person's own choice, so it is not reported as a failure. The
    // message is a fixed sentence that leaves out the action, and its tone is info, not danger.
    // Both text and tone are compared, as a right sentence in an alarming tone would still be
    // wrong.
    EXPECT_EQ(RegistryFailureSentences::ceremonyFailure(make(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::cancelled)),
                                                        QStringLiteral("approve the device")),
              (M{QStringLiteral("Cancelled at the confirmation prompt — nothing was changed."), ClinicalStatusTone::info}));
    // Wrapped in an unavailable registry, a cancelled prompt is still a cancelled prompt.
    EXPECT_EQ(RegistryFailureSentences::ceremonyFailure(
                  make(RegistryAuthorizationUnavailable(QString(), make(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::cancelled)))),
                  QStringLiteral("approve the device"))
                  .tone,
              ClinicalStatusTone::info);
    // A confirmation that failed for another reason than cancelling gets a warning and a frame of
    // its own. The action goes in after "so it did not", then comes the sentence from the table
    // for the blocked screen lock, and the end says that nothing was changed. The flag is set
    // here, yet leaves no trace in the text, since it concerns only the rebind conflict.
    EXPECT_EQ(RegistryFailureSentences::ceremonyFailure(make(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::lockedOut)),
                                                        QStringLiteral("rotate the clinic key"), true),
              (M{QStringLiteral("This device could not confirm it was you, so it did not rotate the clinic key: the screen "
                                "lock is blocked after too many attempts — unlock this device the usual way first, then try "
                                "again. Nothing was changed."),
                 ClinicalStatusTone::warning}));
    // Any other failure takes the danger tone. The text does not claim that nothing was changed,
    // because after a timeout the registry may have carried out the request all the same. The full
    // stop comes from the fourth argument: the sentences in the table end without one, so that
    // they can be placed inside a longer message.
    EXPECT_EQ(RegistryFailureSentences::ceremonyFailure(make(RegistryCallTimeout()), QStringLiteral("revoke the device"),
                                                        false, QStringLiteral(".")),
              (M{QStringLiteral("Could not revoke the device: the clinic registry did not answer in time — check the "
                                "connection and try again."),
                 ClinicalStatusTone::danger}));
}

}  // namespace
