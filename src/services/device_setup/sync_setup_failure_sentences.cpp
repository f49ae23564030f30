/*
 * Turns the failures and states of device setup into the sentences a person reads. saveFailure and
 * proofFailure rethrow the captured exception and choose by the type that is caught, the first for
 * saving the setup and the second for sending an approval request; what they do not recognise gets
 * a general sentence. Registry denial codes from both go through one table, which appends the code
 * in brackets. releaseClears judges the same kind of captured failure but answers whether
 * releasing the device would clear it. withClockNote adds a separate paragraph to a finished
 * message.
 */
#include "services/device_setup/sync_setup_failure_sentences.h"

#include "services/registry/describe_registry_auth_failure.h"
#include "services/registry/registry_auth_rejected.h"
#include "services/registry/registry_auth_unavailable.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_bootstrap_invalid.h"
#include "services/registry/registry_bootstrap_state_unavailable.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_credential_unavailable.h"
#include "services/registry/registry_device_binding_unavailable.h"
#include "services/registry/registry_enrollment_invalid.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/registry_setup_unavailable.h"
#include "services/registry/enrollment_challenge_expired.h"
#include "services/registry/enrollment_challenge_invalid.h"
#include "services/registry/enrollment_key_mismatch.h"
#include "services/registry/enrollment_signature_mismatch.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_installation_identity_unavailable.h"
#include "services/security/device_proof_unavailable.h"
#include "services/security/device_user_presence_refused.h"

namespace {

// Shared by the binding, credential and bootstrap-state failures in saveFailure, so that the same
// storage trouble reads the same wherever it shows up.
const QString kSecureStorage = QStringLiteral("This device could not reach its secure storage. Close the app, reopen it, and try once more.");
// Shared by a malformed binding, a malformed credential and an installation identity mismatch,
// which have the same way out.
const QString kUnreadableRecord =
    QStringLiteral("This device's registration record cannot be read. Use \"Release this device\" below, then set up again.");

// The sentence keeps its own full stop and the code follows it: "Refused." with "some_code" gives
// "Refused. (some_code)".
QString bracketed(const QString& sentence, const QString& code) { return sentence + QStringLiteral(" (") + code + u')'; }

// The sentence of a registry denial code, without the code.
QString denialSentence(const QString& code)
{
    using Code = RegistryRpcErrorCodes::Code;
    // Text that is not a known code gives no value here and gets the general sentence;
    // registryDenial still shows that text in the brackets.
    const std::optional<Code> refusal = RegistryRpcErrorCodes::fromText(code);
    if (!refusal)
        return QStringLiteral("Registry authorization was denied.");
    switch (*refusal) {
    case Code::bootstrapDenied:
        return QStringLiteral("The first-device bootstrap code was rejected. It is single-use, so if this device was already set up "
                              "once, ask the administrator to approve it instead of using a bootstrap code.");
    case Code::googleBindingMismatch:
        return QStringLiteral("This clinic's registration belongs to a different Google account. Sign in with the Google account "
                              "the clinic's registration was issued to.");
    // Both codes come down to a missing Google sign-in, so they share one instruction.
    case Code::googleIdentityRequired:
    case Code::authRequired:
        return QStringLiteral("The clinic registry needs a Google sign-in that has not completed. Try setup again.");
    case Code::deviceDenied:
        return QStringLiteral("The administrator has not approved this device, or its approval was withdrawn.");
    // Here the code means that the device is already enrolled and waiting. In proofFailure the
    // same code means that an approval request is still open, which is why that method catches it
    // before it reaches this table.
    case Code::idempotencyConflict:
        return QStringLiteral("This device is already registered with this clinic and is waiting to be approved. Setting it up "
                              "again will not change that — close the app, reopen it and save once more to return to the "
                              "approval screen.");
    case Code::authorityChanged:
        return QStringLiteral("The clinic changed its security keys since this device last connected. Ask the administrator to "
                              "re-approve it.");
    case Code::acknowledgementsPending:
        return QStringLiteral("Another device in this clinic has not acknowledged a recent security change. Open the app on the "
                              "clinic's other devices, then retry.");
    case Code::invalidRequest:
    case Code::internal:
        return QStringLiteral("The clinic registry refused this request.");
    // Known codes without advice of their own leave the switch and get the same general sentence
    // as unknown ones.
    default:
        break;
    }
    return QStringLiteral("Registry authorization was denied.");
}

// Sentences for a security prompt that did not confirm the person. They differ by outcome because
// the next step differs: confirm it, answer sooner, or unlock with the PIN first.
QString presenceSentence(DeviceUserPresenceOutcome outcome)
{
    switch (outcome) {
    case DeviceUserPresenceOutcome::cancelled:
        return QStringLiteral("The security prompt on this device was dismissed, so nothing was sent. Click \"Send approval request\" "
                              "and confirm the fingerprint, face or PIN prompt when it appears.");
    case DeviceUserPresenceOutcome::timedOut:
        return QStringLiteral("The security prompt on this device was not answered in time, so nothing was sent — the approval "
                              "window is about one minute. Click \"Send approval request\" and confirm the prompt straight away.");
    case DeviceUserPresenceOutcome::lockedOut:
        return QStringLiteral("This device has locked out fingerprint and face unlock after too many attempts. Unlock it with its "
                              "PIN, pattern or password, then click \"Send approval request\" again.");
    // There is no default label, so a compiler that checks enum switches can point out a newly
    // added outcome. The return after the switch covers this case and any value not listed.
    case DeviceUserPresenceOutcome::failed:
        break;
    }
    return QStringLiteral("The security prompt on this device could not confirm who you are, so nothing was sent. Click \"Send "
                          "approval request\" and try the prompt once more.");
}

}  // namespace

// Takes off one layer: a RegistryAuthorizationUnavailable gives its cause, and any other failure
// comes back as it was. The answer is null for a null argument and may be null when the wrapper
// holds no cause, so check it before rethrowing.
std::exception_ptr SyncSetupFailureSentences::innerFailure(const std::exception_ptr& failure)
{
    if (!failure)
        return nullptr;
    try {
        // An exception_ptr does not show its type, so the failure is thrown again here just to let
        // the handlers sort it.
        std::rethrow_exception(failure);
    } catch (const RegistryAuthorizationUnavailable& unavailable) {
        return unavailable.cause();
    } catch (...) {
    }
    return failure;
}

// `failure` must not be null, because std::rethrow_exception requires a real exception. Each
// handler stands for one kind of failure, and those that put a code in brackets do so to give
// support something to go on.
QString SyncSetupFailureSentences::saveFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RegistryAuthUnavailable& unavailable) {
        return unavailable.reason();
    } catch (const RegistryAuthorizationUnavailable& unavailable) {
        // simplified() trims the ends and folds runs of white space, so a message of only blanks
        // counts as empty and the cause is looked at instead.
        QString cause = unavailable.message().simplified();
        if (cause.isEmpty()) {
            // Tested because the wrapper may carry no cause, and a null pointer must not be
            // rethrown.
            if (const std::exception_ptr inner = innerFailure(failure)) {
                // A try block of its own is needed: an exception thrown inside a handler is not
                // caught by the other handlers of the same try. Without it the rethrown cause
                // would leave this method.
                try {
                    std::rethrow_exception(inner);
                } catch (const std::exception& e) {
                    cause = describeRegistryAuthFailure(e);
                } catch (...) {
                }
            }
        }
        // Still empty when there was no cause, or when the cause was not a std::exception and so
        // could not be described.
        if (cause.isEmpty())
            return QStringLiteral("This device is not authorized for the clinic yet.");
        // A message of "  not   approved " has become "not approved" by now, and the sentence ends
        // "for the clinic yet: not approved."
        return QStringLiteral("This device is not authorized for the clinic yet: ") + cause + u'.';
    } catch (const RegistryAuthorizationDenied& denied) {
        // Uses the same table as the approval request, so a denial outside that method's special
        // cases reads alike in both places.
        return registryDenial(denied.code());
    } catch (const DeviceProofUnavailable&) {
        return QStringLiteral("This device could not create the secret it uses to prove itself to the clinic registry. Restart the "
                              "computer and try again; if it repeats, this computer's secure storage is refusing the program.");
    } catch (const DeviceCryptoUnavailable& crypto) {
        return QStringLiteral("This computer could not create the app's device key: ") + crypto.reason();
    } catch (const DeviceInstallationIdentityUnavailable&) {
        return QStringLiteral("This device could not write its installation record into secure storage. Click Save once more; if it "
                              "repeats, restart the computer and try again.");
    } catch (const RegistrySetupUnavailable& setup) {
        return QStringLiteral("Registry setup is not available on this device right now (") + setup.code()
               + QStringLiteral("). Send the word in brackets to support.");
    } catch (const RegistrySessionInvalid& invalid) {
        return QStringLiteral("The clinic registry's answer failed this app's checks (") + invalid.code()
               + QStringLiteral("). Try once more; if it repeats, update Halvyra on this device and send the word in brackets to "
                                "support.");
    } catch (const RegistryEnrollmentInvalid& invalid) {
        // Two reasons get advice the person can follow; every other reason is shown by its code.
        if (invalid.reason() == RegistryEnrollmentInvalid::Reason::input)
            return QStringLiteral("The device name could not be used as typed. Keep it under 128 characters with no spaces at the "
                                  "start or end, then save again.");
        if (invalid.reason() == RegistryEnrollmentInvalid::Reason::deviceKeys)
            return QStringLiteral("This device's keys came out in a form the clinic registry cannot accept. Click Save once more; if it "
                                  "repeats, send the words \"device keys\" to support.");
        return QStringLiteral("Setting up with the clinic registry failed before the request could be made (") + invalid.code()
               + QStringLiteral("). If this repeats, update Halvyra on this device and send the word in brackets to support.");
    } catch (const RegistryDeviceBindingUnavailable& binding) {
        using Binding = RegistryDeviceBindingUnavailable::Reason;
        // A replaced device record is kept apart from an unreadable one: saving again cannot help,
        // and the sentence says so before naming the release.
        if (binding.reason() == Binding::deviceReplaced)
            return QStringLiteral("This device is registered to a different device record in this clinic, so it cannot join again "
                                  "as a new one. Setting it up again will not clear that — use \"Release this device\" below, then "
                                  "set up again.");
        if (binding.reason() == Binding::malformed)
            return kUnreadableRecord;
        // What is left after the two reasons above is treated as secure storage out of reach, for
        // which reopening the app is the advice.
        return kSecureStorage;
    } catch (const RegistryCredentialUnavailable& credential) {
        using Credential = RegistryCredentialUnavailable::Reason;
        if (credential.reason() == Credential::deviceReplaced)
            return QStringLiteral("This device is registered to a different device record in this clinic, so it cannot join again "
                                  "as a new one. Use \"Release this device\" below, then set up again.");
        // An identity mismatch is handled like an unreadable record, since both are answered by
        // releasing the device and setting it up anew.
        if (credential.reason() == Credential::malformed || credential.reason() == Credential::installationIdentityMismatch)
            return kUnreadableRecord;
        return kSecureStorage;
    } catch (const RegistryBootstrapStateUnavailable& state) {
        // Written as "not storage", so a reason added later would get the release advice unless it
        // is handled here. releaseClears uses the same test, and the two need to stay in step.
        if (state.reason() != RegistryBootstrapStateUnavailable::Reason::storage)
            return QStringLiteral("A first-device record from an earlier attempt is stuck on this device. Use \"Release this "
                                  "device\" below, then set up again.");
        return kSecureStorage;
    } catch (const RegistryBootstrapInvalid& bootstrap) {
        using Bootstrap = RegistryBootstrapInvalid::Reason;
        // The order is from what the person can correct, a mistyped code, through a release and a
        // restart, down to the reasons that only support can take further.
        const Bootstrap reason = bootstrap.reason();
        if (reason == Bootstrap::bootstrapCode)
            return QStringLiteral("The First Device Bootstrap code is not in the right form. It is 43 characters — paste the whole "
                                  "line, with no spaces or line breaks.");
        if (reason == Bootstrap::deviceBinding)
            return QStringLiteral("This device is registered to a device record that no longer matches this clinic. Use \"Release "
                                  "this device\" below, then set up again — retrying cannot fix it.");
        if (reason == Bootstrap::deviceProof || reason == Bootstrap::deviceKeys)
            return QStringLiteral("This device could not prove its own identity to the clinic registry. Restart the computer and try "
                                  "once more; if it repeats, this device needs a fresh install.");
        return QStringLiteral("Setting up the first device failed inside the clinic registry (") + bootstrap.code()
               + QStringLiteral("). This is a fault in the app, not in your clinic — send the word in brackets to support.");
    } catch (const RegistryAuthRejected& rejected) {
        // Wrong kind of account and a switched account have the same remedy, so the rejection text
        // is left out for these two.
        if (rejected.reason() == RegistryAuthRejected::Reason::googleAccountRequired
            || rejected.reason() == RegistryAuthRejected::Reason::googleAccountSubstitution)
            return QStringLiteral("Sign in with the Google account that this clinic's registration was issued to, then save again.");
        return QStringLiteral("Google sign-in could not be completed (") + rejected.rejection()
               + QStringLiteral("). This is a fault in the app or the clinic registry, not in your Google account — send this code "
                                "to support.");
    } catch (...) {
    }
    // Reached for any type not named above, including one that is not a std::exception. It
    // suggests the connection because nothing more specific is known.
    return QStringLiteral("Setup did not complete. Check this device's internet connection, then save and connect again.");
}

// Tells whether "Release this device" is a way out of this failure. Like saveFailure it needs a
// non-null pointer, and it does not unwrap a RegistryAuthorizationUnavailable, which therefore
// answers false.
bool SyncSetupFailureSentences::releaseClears(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RegistryDeviceBindingUnavailable& binding) {
        // Storage that cannot be reached is the one binding reason excluded: the record itself may
        // be fine.
        return binding.reason() != RegistryDeviceBindingUnavailable::Reason::storage;
    } catch (const RegistryCredentialUnavailable& credential) {
        using Credential = RegistryCredentialUnavailable::Reason;
        // Listed one by one, so a new credential reason answers false until it is added here.
        return credential.reason() == Credential::deviceReplaced || credential.reason() == Credential::malformed
               || credential.reason() == Credential::installationIdentityMismatch;
    } catch (const RegistryBootstrapInvalid& bootstrap) {
        using Bootstrap = RegistryBootstrapInvalid::Reason;
        return bootstrap.reason() == Bootstrap::deviceBinding || bootstrap.reason() == Bootstrap::preparation;
    } catch (const RegistryBootstrapStateUnavailable& state) {
        return state.reason() != RegistryBootstrapStateUnavailable::Reason::storage;
    } catch (...) {
    }
    // The answer for all other failures, so a release is not put forward for something it is not
    // known to clear.
    return false;
}

// Takes the code as text, so that one the table does not know can still be shown to the person.
QString SyncSetupFailureSentences::registryDenial(const QString& code) { return bracketed(denialSentence(code), code); }

// Answers a reference to a function-local static: built on the first call, from the same table
// entry as a live denial, and valid until the program ends.
const QString& SyncSetupFailureSentences::accountMoved()
{
    static const QString sentence = registryDenial(RegistryRpcErrorCodes::text(RegistryRpcErrorCodes::Code::googleBindingMismatch))
                                    + QStringLiteral("\n\nClick \"Cancel and change details\", then \"Use a different Google account\", "
                                                     "and save again.");
    return sentence;
}

// For failures while signing or sending the approval request. `failure` must not be null. A
// wrapper is not opened here; innerFailure does that, and its answer may be null.
QString SyncSetupFailureSentences::proofFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DeviceUserPresenceRefused& refused) {
        return presenceSentence(refused.outcome());
    } catch (const DeviceCryptoUnavailable& crypto) {
        return QStringLiteral("This device could not use its own keys to sign the approval request (") + crypto.reason()
               + QStringLiteral("). Close the app, reopen it, and send the request again.");
    } catch (const EnrollmentSignatureMismatch&) {
        // Signature and key mismatch are separate types with the same words, since the person can
        // do nothing different about them.
        return QStringLiteral("This device's keys no longer match the registration the clinic holds for it, so it cannot prove "
                              "who it is. Send the words \"device keys\" to support.");
    } catch (const EnrollmentKeyMismatch&) {
        return QStringLiteral("This device's keys no longer match the registration the clinic holds for it, so it cannot prove "
                              "who it is. Send the words \"device keys\" to support.");
    } catch (const EnrollmentChallengeExpired&) {
        // Raised by this device's own check of the window. The registry reports its side as a
        // denial with enrollmentChallengeInvalid, handled further down with the same remedy.
        return QStringLiteral("The one-minute approval window closed before this device finished signing. Click \"Send approval "
                              "request\" for a fresh minute.");
    } catch (const EnrollmentChallengeInvalid&) {
        return QStringLiteral("The approval challenge from the clinic registry did not pass this device's checks. Check that this "
                              "device's date, time and time zone are correct, then send the request again.");
    } catch (const RegistryAuthorizationDenied& denied) {
        // Two denial codes need words that fit an approval request, so they are tested before the
        // general table. After it they would never be reached.
        if (denied.is(RegistryAuthorizationDenied::Code::enrollmentChallengeInvalid))
            return QStringLiteral("The previous approval request had already expired. Click \"Send approval request\" to open a fresh "
                                  "one-minute window.");
        // This refusal is good news in disguise: the first request is still live and can be
        // approved, so the text asks the person to wait before sending again.
        if (denied.is(RegistryAuthorizationDenied::Code::idempotencyConflict))
            return QStringLiteral("An approval request from this device is already open, and the administrator can approve it now "
                                  "— the second one was refused because the first is still live. Nothing has gone wrong. If that "
                                  "minute passes with no approval, click \"Send approval request\" again for a fresh one.");
        return registryDenial(denied.code());
    } catch (const RegistryCallTimeout&) {
        // Has its own handler ahead of std::exception so that a timeout leads to the network
        // advice instead of a technical description.
        return QStringLiteral("The clinic registry did not answer this device in time. Check this device's internet connection — a "
                              "Wi-Fi network that wants a login page will accept the connection and never reply — then click "
                              "\"Send approval request\" again.");
    } catch (const std::exception& other) {
        // Must stay below the specific handlers: handlers are tried in order, and this one would
        // take every type derived from std::exception.
        return QStringLiteral("The approval request could not be sent: ") + describeRegistryAuthFailure(other)
               + QStringLiteral(". Send it again to retry.");
    } catch (...) {
    }
    // Only something thrown that is not a std::exception gets here, and it has no description to
    // show.
    return QStringLiteral("The approval request could not be sent: unknown. Send it again to retry.");
}

// `offset` is the device's clock minus the registry's: negative reads "behind", positive "ahead
// of". The original message always stays first and unchanged.
QString SyncSetupFailureSentences::withClockNote(const QString& message, std::optional<std::chrono::microseconds> offset)
{
    using namespace std::chrono;
    if (!offset)
        return message;
    // The sign is dropped for the size and read again from `offset` for the direction.
    const microseconds magnitude = offset->count() < 0 ? -*offset : *offset;
    // Below one minute nothing is added. This also means the smallest amount shown is "1 minute"
    // and never "0 minutes".
    if (magnitude < seconds(60))
        return message;
    // duration_cast cuts off the remainder: 5400 seconds give 1 hour, while 3599 seconds give 0
    // and are shown as 59 minutes. The type is written in full because the variable `hours` hides
    // the short name from its own declaration on.
    const auto hours = duration_cast<std::chrono::hours>(magnitude).count();
    QString amount;
    if (hours == 0) {
        const auto minutes = duration_cast<std::chrono::minutes>(magnitude).count();
        // An offset of -150 seconds has a magnitude of 150, which gives 2 and the text "2
        // minutes", later followed by "behind". The "s" is left off for exactly 1.
        amount = QString::number(minutes) + QStringLiteral(" minute") + (minutes == 1 ? QString() : QStringLiteral("s"));
    } else {
        amount = QString::number(hours) + QStringLiteral(" hour") + (hours == 1 ? QString() : QStringLiteral("s"));
    }
    const QString direction = offset->count() < 0 ? QStringLiteral("behind") : QStringLiteral("ahead of");
    return message + QStringLiteral("\n\nSeparately: this device's clock is about ") + amount + u' ' + direction
           + QStringLiteral(" the clinic registry's clock. That did not stop this request, but a wrong clock stops Google sign-in "
                            "from working — turn on automatic date and time on this device.");
}

QString SyncSetupFailureSentences::noRegistryConfigured()
{
    return QStringLiteral("This build has no clinic registry configured, so it cannot confirm this device with the clinic. Clinic "
                          "records stay closed until a build with the registry confirms it. Nothing on this device has been "
                          "deleted.");
}

// Says "as a new device" because a released device does not come back under its old registration.
QString SyncSetupFailureSentences::released()
{
    return QStringLiteral("This device has been released. Enter the clinic details again to set it up as a new device in this "
                          "clinic.");
}

// The text for a device that is enrolled but has not yet asked. It says that nothing has been
// sent, so that nobody waits for an administrator who was not told.
QString SyncSetupFailureSentences::waitingDefault()
{
    return QStringLiteral("This device is registered with the clinic and waiting to be approved. Nothing has been sent to the "
                          "administrator yet.\n\nWhen the administrator is ready at a device that is already in the clinic, click "
                          "\"Send approval request\". This device will ask for its fingerprint, face or PIN, and the administrator "
                          "then has about one minute to approve it from Settings.\n\nIf no administrator device is available, "
                          "contact your recovery operator. Recovery requires the clinic’s offline kit and emergency code.");
}

QString SyncSetupFailureSentences::withdrawn()
{
    return QStringLiteral("The clinic has withdrawn the registration for this device — it may have been revoked from the admin "
                          "device. Release this device and set it up again as a new device.");
}

// Approval and delivery of the clinic key are two steps. This covers the time between them and
// names the manual way if the key does not arrive.
QString SyncSetupFailureSentences::approvedKeyPending()
{
    return QStringLiteral("The administrator has approved this device. It is now waiting for the clinic key, which usually arrives "
                          "within a few seconds — this screen moves on by itself when it does. If it does not, ask the "
                          "administrator to open Settings on the admin device and click \"Deliver clinic key\" for this device.");
}

// For two failures in a row: the request was refused, and the lookup of the reason did not get
// through either.
QString SyncSetupFailureSentences::registryUnreachable()
{
    return QStringLiteral("The clinic registry would not accept an approval request from this device, and this device could not "
                          "then reach the registry to find out why. Check this device's internet connection, then click \"Send "
                          "approval request\" again.");
}

// "Send approval request" is quoted in many sentences here, so a change of that wording has to be
// made in all of them together.
QString SyncSetupFailureSentences::approvalRequestSent()
{
    return QStringLiteral("Approval request sent. The administrator has about one minute to approve this device from Settings on "
                          "the admin device. If that minute passes, click \"Send approval request\" again for a fresh one.");
}

// `storedName` is the name already in the registration, not the one just typed. The text shows it
// in quotes and explains why the edit was undone, then gives the same next step as waitingDefault.
QString SyncSetupFailureSentences::nameRestored(const QString& storedName)
{
    return QStringLiteral("This device is already registered with the clinic as \"") + storedName
           + QStringLiteral("\" and is waiting to be approved. That name is part of the registration and cannot be changed from "
                            "here, so it has been put back.\n\nWhen the administrator is ready at a device that is already in the "
                            "clinic, click \"Send approval request\". This device will ask for its fingerprint, face or PIN, and the "
                            "administrator then has about one minute to approve it from Settings.");
}
