/*
 * Maps a caught registry exception to text a user can act on. ceremonyFailure is the outermost
 * step: it treats a refused user presence check apart and otherwise wraps the fragment from
 * describe. describe looks through an unavailable registry to its cause, asks describeFault for a
 * sentence, and falls back to a general one when that comes back empty. describeFault picks by
 * exception type and passes codes and field names on to the lookup functions. The only state is a
 * constant table built once.
 */
#include "screens/settings/registry_failure_sentences.h"

#include "services/registry/enrollment_challenge_expired.h"
#include "services/registry/enrollment_challenge_invalid.h"
#include "services/registry/enrollment_key_mismatch.h"
#include "services/registry/enrollment_signature_mismatch.h"
#include "services/registry/registry_action_intent_invalid.h"
#include "services/registry/registry_auth_rejected.h"
#include "services/registry/registry_auth_unavailable.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_device_enrollment_invalid.h"
#include "services/registry/registry_session_invalid.h"
#include "services/security/device_user_presence_refused.h"

#include <QHash>

namespace {

// The failure a sentence is about: an unavailable registry stands for its cause, when known.
std::exception_ptr innerFailure(const std::exception_ptr& failure)
{
    // Rethrowing is the way to learn the type held by an exception_ptr, so the failure must not be
    // null here. Only one level is unwrapped: a cause that is itself an unavailable registry is
    // returned as it stands. The result can be null when the unavailable failure carries no cause,
    // so callers check it before rethrowing.
    try {
        std::rethrow_exception(failure);
    } catch (const RegistryAuthorizationUnavailable& e) {
        return e.cause();
    } catch (...) {
    }
    return failure;
}

bool isUnavailable(const std::exception_ptr& failure)
{
    // Asks about the outer failure, which innerFailure has by then replaced with its cause. It has
    // the same precondition: the pointer must hold an exception.
    try {
        std::rethrow_exception(failure);
    } catch (const RegistryAuthorizationUnavailable&) {
        return true;
    } catch (...) {
    }
    return false;
}

std::optional<DeviceUserPresenceOutcome> presenceOutcome(const std::exception_ptr& failure)
{
    // innerFailure may hand over an empty cause, and rethrowing a null exception_ptr is undefined
    // behaviour.
    if (!failure)
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const DeviceUserPresenceRefused& e) {
        return e.outcome();
    } catch (...) {
    }
    return std::nullopt;
}

QString mismatchSentence(const QString& field)
{
    // The field is compared exactly, including case. Several fields share one sentence where the
    // user's situation is the same.
    if (field == u"authorization_revision")
        return QStringLiteral("another device changed the clinic at the same moment — refresh and try again");
    if (field == u"device_admin_authority" || field == u"approval_authority" || field == u"rebind_admin_required")
        return QStringLiteral("this device is not an administrator of the clinic");
    if (field == u"rebind_device_state")
        return QStringLiteral(
            "this device's registration is mid-way through a clinic change — let it finish syncing, then start the move again");
    if (field == u"self_revocation")
        return QStringLiteral("a device cannot revoke itself");
    // An unlisted field is shown as received, so that the user can quote it: "some_field" gives
    // "the registry refused (some_field) — refresh and try again".
    return QStringLiteral("the registry refused (") + field + QStringLiteral(") — refresh and try again");
}

QString rejectionSentence(const QString& code)
{
    // These codes come from the Google sign-in, not from the registry's denials, and so have their
    // own lookup apart from describeCode.
    if (code == u"google_account_required")
        return QStringLiteral("the Google sign-in closed before an account was chosen");
    if (code == u"google_account_substitution")
        return QStringLiteral("a different Google account signed in — choose exactly the account named for the move");
    if (code == u"google_credentials_required")
        return QStringLiteral(
            "Google did not grant this device access to Drive — sign in again and allow the Drive permission it asks for");
    if (code == u"callback_rejected")
        return QStringLiteral("the sign-in page came back without an approval — leave the browser open until it says "
                              "Halvyra connected, then try again");
    // The raw code stays in the text because the sentence asks the user to send that word to
    // support.
    return QStringLiteral("Google sign-in could not be completed (") + code
           + QStringLiteral(") — that is a fault in the app or the clinic registry, not in the Google account; send that "
                            "word to support");
}

QString typeNameOf(const std::exception_ptr& failure) { return HalvyraError::typeNameOf(failure); }

}  // namespace

QString RegistryFailureSentences::describeCode(const QString& code)
{
    // The lambda runs once, on the first call, and the table is only read afterwards. Language
    // rules make that first initialization safe when several threads arrive together.
    static const QHash<QString, QString> sentences = [] {
        QHash<QString, QString> s;
        s.insert(QStringLiteral("registry_last_administrator_required"),
                 QStringLiteral("this is the last administrator device of the clinic — make another device admin first"));
        s.insert(QStringLiteral("registry_self_revocation_forbidden"), QStringLiteral("a device cannot revoke itself"));
        // Codes that call for the same remedy share one string, so their wording cannot drift
        // apart. The same pattern follows for lapsed sessions, the approval window and the missing
        // sign-in.
        const QString notAdmin = QStringLiteral("this device is not an administrator of the clinic");
        s.insert(QStringLiteral("registry_role_required"), notAdmin);
        s.insert(QStringLiteral("registry_admin_required"), notAdmin);
        const QString lapsed = QStringLiteral("the registry session of this device has lapsed — sign in again");
        s.insert(QStringLiteral("registry_session_revoked"), lapsed);
        s.insert(QStringLiteral("registry_session_expired"), lapsed);
        s.insert(QStringLiteral("registry_session_denied"), lapsed);
        s.insert(QStringLiteral("registry_rate_limited"),
                 QStringLiteral("too many attempts in a short time — wait a minute and try again"));
        const QString window = QStringLiteral(
            "the approval window (about a minute) lapsed — have the new device send its request again, then approve promptly");
        s.insert(QStringLiteral("registry_enrollment_challenge_invalid"), window);
        s.insert(QStringLiteral("registry_proof_invalid"), window);
        s.insert(QStringLiteral("registry_device_envelope_required"),
                 QStringLiteral("the device is approved but has not received the clinic key — use \"Deliver clinic key\""));
        s.insert(QStringLiteral("registry_epoch_roster_changed"),
                 QStringLiteral("the device roster changed while the rotation was in flight — start the rotation again"));
        s.insert(QStringLiteral("registry_epoch_conflict"),
                 QStringLiteral("the clinic key state changed underneath this action — try again"));
        s.insert(QStringLiteral("registry_rebind_conflict"),
                 QStringLiteral("this preparation can no longer be spent — it was already used, it expired, or it was "
                                "prepared on another device; clear it, and prepare the move again if the clinic has not moved"));
        s.insert(QStringLiteral("registry_rebind_email_mismatch"),
                 QStringLiteral("the Google account chosen is not the one named for the move — pick exactly that account "
                                "in the sign-in"));
        s.insert(QStringLiteral("registry_google_binding_mismatch"),
                 QStringLiteral("this clinic is bound to a different Google account — sign in with the Google account the "
                                "clinic is bound to"));
        const QString signIn = QStringLiteral(
            "the clinic registry needs a Google sign-in that has not completed — sign in again on this device, then retry");
        s.insert(QStringLiteral("registry_auth_required"), signIn);
        s.insert(QStringLiteral("registry_google_identity_required"), signIn);
        s.insert(QStringLiteral("registry_device_denied"),
                 QStringLiteral("this device is not approved for the clinic, or its approval was withdrawn — another "
                                "administrator must approve it again"));
        s.insert(QStringLiteral("registry_idempotency_conflict"),
                 QStringLiteral("a different version of this action was already sent from this device — reopen this "
                                "screen and try once more"));
        s.insert(QStringLiteral("registry_intent_expired"),
                 QStringLiteral("the authorization for this action expired before it was spent — try again"));
        s.insert(QStringLiteral("registry_intent_conflict"),
                 QStringLiteral("another action from this device is already in flight — wait for it to finish, then try again"));
        s.insert(QStringLiteral("registry_counter_exhausted"),
                 QStringLiteral("this device's action counter is exhausted, so it can seal no further admin actions — "
                                "send the words \"counter exhausted\" to support"));
        s.insert(QStringLiteral("registry_authority_changed"),
                 QStringLiteral("the clinic changed its security keys since this device last connected — reopen this "
                                "screen so it can catch up, then try again"));
        s.insert(QStringLiteral("registry_acknowledgements_pending"),
                 QStringLiteral("another device has not acknowledged a recent security change — open Halvyra on the "
                                "clinic's other devices, then retry"));
        return s;
    }();
    // constFind neither inserts a missing code nor copies the table, as operator[] on a mutable
    // hash could.
    if (const auto it = sentences.constFind(code); it != sentences.constEnd())
        return *it;
    // An unlisted code still yields a sentence with the code inside, so this function never
    // returns an empty string. describeFault relies on no further fallback for a denial.
    return QStringLiteral("the clinic registry refused this request (") + code
           + QStringLiteral(") — that is a fault in the app or the registry, not in the clinic; send that word to support");
}

QString RegistryFailureSentences::describeFault(const std::exception_ptr& failure)
{
    // An empty string is the signal for "no sentence here", which describe tests before trying its
    // own fallbacks. Null is answered this way too, so a missing cause needs no check by the
    // caller.
    if (!failure)
        return QString();
    // Handlers are tried from top to bottom and the first match wins. If one listed type derives
    // from another, the derived one has to stand above its base or its sentence is never reached.
    try {
        std::rethrow_exception(failure);
    } catch (const DeviceUserPresenceRefused& e) {
        // There is no default branch: a value outside these four leaves the handler and ends at
        // the empty return below.
        switch (e.outcome()) {
        case DeviceUserPresenceOutcome::cancelled:
            return QStringLiteral("you cancelled the confirmation — nothing was changed");
        case DeviceUserPresenceOutcome::timedOut:
            return QStringLiteral("the confirmation was not completed in time — try again");
        case DeviceUserPresenceOutcome::lockedOut:
            return QStringLiteral("the screen lock is blocked after too many attempts — unlock this device the usual way "
                                  "first, then try again");
        case DeviceUserPresenceOutcome::failed:
            return QStringLiteral("this device could not confirm it was you — try again");
        }
    } catch (const EnrollmentSignatureMismatch&) {
        return QStringLiteral("the new device's keys do not match the registration the clinic holds for it, so its request "
                              "cannot be trusted — have that device use \"Release this device\" and set up again");
    } catch (const EnrollmentKeyMismatch&) {
        // The wording is the same as for a signature mismatch because the remedy is the same;
        // change both together.
        return QStringLiteral("the new device's keys do not match the registration the clinic holds for it, so its request "
                              "cannot be trusted — have that device use \"Release this device\" and set up again");
    } catch (const EnrollmentChallengeExpired&) {
        return QStringLiteral("the one-minute approval window closed before this device finished checking it — have the "
                              "new device send its request again and approve promptly; if that repeats, check this "
                              "device's clock, because the window is measured against it");
    } catch (const EnrollmentChallengeInvalid&) {
        return QStringLiteral("the approval window read longer than the registry issues, which means this device's clock "
                              "disagrees with the clinic registry — check this device's date, time and time zone, then "
                              "have the new device send its request again");
    } catch (const RegistryAuthorizationMismatch& e) {
        // The message of a mismatch is used as the name of the field that differed, not as text
        // for the user.
        return mismatchSentence(e.message());
    } catch (const RegistryAuthorizationDenied& e) {
        return describeCode(e.message());
    } catch (const RegistrySessionInvalid& e) {
        // This message is shown unchanged. If it is empty, describe takes it for "no sentence" and
        // goes on to its fallbacks.
        return e.message();
    } catch (const RegistryAuthUnavailable& e) {
        return e.message();
    } catch (const RegistryDeviceEnrollmentInvalid& e) {
        // An empty reason is replaced, since the brackets would otherwise be shown with nothing
        // between them.
        return QStringLiteral("the clinic registry's reply to the approval could not be read (")
               + (e.message().isEmpty() ? QStringLiteral("no reason given") : e.message())
               + QStringLiteral(") — try the approval again, and send that word to support if it repeats");
    } catch (const RegistryAuthRejected& e) {
        return rejectionSentence(e.rejection());
    } catch (const RegistryCallTimeout&) {
        return QStringLiteral("the clinic registry did not answer in time — check the connection and try again");
    } catch (const RegistryActionIntentInvalid& e) {
        // The action authorization gateway's refusal of an intent carries its own message.
        return e.message();
    } catch (...) {
    }
    // Reached by kinds not listed above, whose exception has been swallowed by the catch-all, so
    // no exception of an unknown type escapes to the caller.
    return QString();
}

QString RegistryFailureSentences::describe(const std::exception_ptr& failure, bool preparingAccountMove)
{
    // The cause is kept beside the original failure because the later fallbacks need to know what
    // the outer type was.
    const std::exception_ptr inner = innerFailure(failure);
    // While a move is being prepared, a rebind conflict means the clinic already uses the chosen
    // account. This has to run before describeFault, which would describe the denial by its code
    // alone. Every other failure passes through the empty catch-all and takes the ordinary path.
    if (preparingAccountMove && inner) {
        try {
            std::rethrow_exception(inner);
        } catch (const RegistryAuthorizationDenied& e) {
            if (e.is(RegistryAuthorizationDenied::Code::rebindConflict))
                return QStringLiteral("this clinic is already on that Google account — there is nothing to move");
        } catch (...) {
        }
    }
    // With a RegistryCallTimeout as the cause of an unavailable registry, this already gives the
    // timeout sentence and the general "could not be reached" text is not used.
    const QString sentence = describeFault(inner);
    if (!sentence.isEmpty())
        return sentence;
    // Only an unavailable registry whose cause is absent or has no sentence gets this far and
    // matches; the outer failure is tested because the cause no longer shows it.
    if (isUnavailable(failure))
        return QStringLiteral("the clinic registry could not be reached — check the connection and try again");
    // Here the failure was not an unavailable registry, so it and the inner failure are the same
    // exception. The type name at least gives the user something to report.
    return typeNameOf(failure);
}

RegistryFailureSentences::Message RegistryFailureSentences::ceremonyFailure(const std::exception_ptr& failure,
                                                                            const QString& action,
                                                                            bool preparingAccountMove,
                                                                            const QString& trailing)
{
    // The refusal is looked for under an unavailable registry as well. It is handled first so that
    // it gets a milder tone than danger; this branch ignores trailing and preparingAccountMove.
    if (const auto outcome = presenceOutcome(innerFailure(failure))) {
        // A cancellation is the user's own choice, so it is reported as information and without
        // naming the action.
        if (*outcome == DeviceUserPresenceOutcome::cancelled)
            return {QStringLiteral("Cancelled at the confirmation prompt — nothing was changed."), ClinicalStatusTone::info};
        // For the action "approve the device" and a timed-out prompt the text reads: "This device
        // could not confirm it was you, so it did not approve the device: the confirmation was not
        // completed in time — try again. Nothing was changed."
        return {QStringLiteral("This device could not confirm it was you, so it did not ") + action + QStringLiteral(": ")
                    + describe(failure) + QStringLiteral(". Nothing was changed."),
                ClinicalStatusTone::warning};
    }
    // No full stop is added after the fragment, so trailing has to bring its own punctuation and
    // leading space. With the default empty trailing, the message ends where the fragment does.
    return {QStringLiteral("Could not ") + action + QStringLiteral(": ") + describe(failure, preparingAccountMove) + trailing,
            ClinicalStatusTone::danger};
}
