/*
 * Checks the wording a person reads when setting up sync fails, and the rule that decides whether
 * releasing the device is offered. The tests build each failure as a std::exception_ptr, hand it
 * to the static functions of SyncSetupFailureSentences and compare the text that comes back,
 * either whole or by a telling part. Save failures, denial codes and proof failures are tables
 * with one row per case, so a further case needs only a row. The remaining tests cover the cause
 * inside an unavailability and the note about a wrong clock. The tests share only constants, so
 * their order does not matter.
 */
#include "services/device_setup/sync_setup_failure_sentences.h"

#include "runtime/format_error.h"
#include "services/registry/enrollment_challenge_expired.h"
#include "services/registry/enrollment_challenge_invalid.h"
#include "services/registry/enrollment_key_mismatch.h"
#include "services/registry/enrollment_signature_mismatch.h"
#include "services/registry/registry_auth_rejected.h"
#include "services/registry/registry_auth_unavailable.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_bootstrap_invalid.h"
#include "services/registry/registry_bootstrap_state_unavailable.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_credential_unavailable.h"
#include "services/registry/registry_device_binding_unavailable.h"
#include "services/registry/registry_device_enrollment_invalid.h"
#include "services/registry/registry_enrollment_invalid.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/registry_setup_unavailable.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_installation_identity_unavailable.h"
#include "services/security/device_proof_unavailable.h"

#include <QRegularExpression>
#include "services/security/device_user_presence_refused.h"

#include <QList>
#include <gtest/gtest.h>

using S = SyncSetupFailureSentences;
using namespace std::chrono_literals;

namespace {

// Turns a concrete exception object into the std::exception_ptr that the sentence functions take.
// The stored object has the static type E, so a failure must be passed as its own type: through a
// base reference it would be sliced and sorted as the base. The result can also be the cause of
// another failure, as two rows of the save table do.
template <typename E>
std::exception_ptr failure(E e)
{
    return std::make_exception_ptr(std::move(e));
}

// Shared by the three `storage` reasons (device binding, credential, bootstrap state). All three
// rows expect no release: the sentence sends the person to reopen the app instead.
const QString kSecureStorage = QStringLiteral("This device could not reach its secure storage. Close the app, reopen it, and try once more.");
// Shared by the malformed binding, the malformed credential and the installation identity
// mismatch. The text points to "Release this device", so each of these rows must also expect
// releaseClears to answer true.
const QString kUnreadable =
    QStringLiteral("This device's registration record cannot be read. Use \"Release this device\" below, then set up again.");
// Shared by the conflicting and the invalid bootstrap preparation, both of which expect the
// release to be offered.
const QString kStuck = QStringLiteral(
    "A first-device record from an earlier attempt is stuck on this device. Use \"Release this device\" below, then set up again.");

// One row of the save table. Fill either `sentence` or `contains`: a filled `sentence` wins and
// `contains` is then not looked at. With both empty the text check would pass for whatever came
// back, since every string contains the empty one.
struct SaveCase {
    // Printed with a failed expectation, as the loop gives no other hint of which row it was in.
    const char* name;
    std::exception_ptr failure;
    QString sentence;  // exact; empty when only `contains` is checked
    QString contains;
    // The expected answer of releaseClears, which is asked separately from the sentence. Text and
    // flag can therefore drift apart unless both are kept right in the row.
    bool releases;
};

}  // namespace

// The exception type picks the sentence, and for types with a Reason the reason picks further. An
// unavailability is filled in from the best text at hand: its own reason first ("registry
// unreachable"), otherwise the code of a denial underneath ("registry_rate_limited"), otherwise
// the type name of the cause ("RegistryCallTimeout"), and with none of these the sentence simply
// ends after "yet".
TEST(SyncSetupFailureSentences, EverySaveFailureKindHasItsSentenceAndReleaseRule)
{
    // The same type can go both ways on release. For a binding, `storage` gives kSecureStorage and
    // false, while `malformed` gives kUnreadable and true. For an invalid bootstrap,
    // `deviceBinding` and `preparation` give true, while `bootstrapCode` and `deviceProof` give
    // false. A new reason therefore needs its own row, not a guess from its neighbours.
    const QList<SaveCase> cases{
        {"auth unavailable", failure(RegistryAuthUnavailable(QStringLiteral("Sign-in is off."))), QStringLiteral("Sign-in is off."), {}, false},
        {"unavailable with reason", failure(RegistryAuthorizationUnavailable(QStringLiteral("registry unreachable"))),
         QStringLiteral("This device is not authorized for the clinic yet: registry unreachable."), {}, false},
        // Without a reason of its own, the sentence names the failure underneath.
        {"unavailable with cause", failure(RegistryAuthorizationUnavailable(QString(), failure(RegistryCallTimeout()))),
         QStringLiteral("This device is not authorized for the clinic yet: RegistryCallTimeout."), {}, false},
        {"unavailable with denial cause",
         failure(RegistryAuthorizationUnavailable(QString(), failure(RegistryAuthorizationDenied(QStringLiteral("registry_rate_limited"))))),
         QStringLiteral("This device is not authorized for the clinic yet: registry_rate_limited."), {}, false},
        {"unavailable bare", failure(RegistryAuthorizationUnavailable()),
         QStringLiteral("This device is not authorized for the clinic yet."), {}, false},
        {"device proof", failure(DeviceProofUnavailable()), {}, QStringLiteral("could not create the secret"), false},
        {"device crypto", failure(DeviceCryptoUnavailable(QStringLiteral("tpm busy"))),
         QStringLiteral("This computer could not create the app's device key: tpm busy"), {}, false},
        {"installation identity", failure(DeviceInstallationIdentityUnavailable()), {}, QStringLiteral("installation record"), false},
        {"setup unavailable", failure(RegistrySetupUnavailable(QStringLiteral("not_configured"))),
         QStringLiteral("Registry setup is not available on this device right now (not_configured). Send the word in brackets to support."),
         {}, false},
        {"session invalid", failure(RegistrySessionInvalid(QStringLiteral("result.fields"))), {},
         QStringLiteral("failed this app's checks (result.fields)"), false},
        {"enrollment input", failure(RegistryEnrollmentInvalid(RegistryEnrollmentInvalid::Reason::input)), {},
         QStringLiteral("Keep it under 128 characters"), false},
        {"enrollment keys", failure(RegistryEnrollmentInvalid(RegistryEnrollmentInvalid::Reason::deviceKeys)), {},
         QStringLiteral("send the words \"device keys\" to support"), false},
        {"enrollment other", failure(RegistryEnrollmentInvalid(RegistryEnrollmentInvalid::Reason::platform)), {},
         QStringLiteral("before the request could be made (platform)"), false},
        {"binding replaced", failure(RegistryDeviceBindingUnavailable(RegistryDeviceBindingUnavailable::Reason::deviceReplaced)), {},
         QStringLiteral("Setting it up again will not clear that"), true},
        {"binding malformed", failure(RegistryDeviceBindingUnavailable(RegistryDeviceBindingUnavailable::Reason::malformed)), kUnreadable, {}, true},
        {"binding storage", failure(RegistryDeviceBindingUnavailable(RegistryDeviceBindingUnavailable::Reason::storage)), kSecureStorage, {}, false},
        {"credential replaced", failure(RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::deviceReplaced)),
         QStringLiteral("This device is registered to a different device record in this clinic, so it cannot join again as a new "
                        "one. Use \"Release this device\" below, then set up again."),
         {}, true},
        {"credential malformed", failure(RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::malformed)), kUnreadable, {}, true},
        {"credential identity", failure(RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::installationIdentityMismatch)), kUnreadable,
         {}, true},
        {"credential storage", failure(RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::storage)), kSecureStorage, {}, false},
        {"bootstrap state conflicting", failure(RegistryBootstrapStateUnavailable(RegistryBootstrapStateUnavailable::Reason::conflictingPreparation)), kStuck,
         {}, true},
        {"bootstrap state invalid", failure(RegistryBootstrapStateUnavailable(RegistryBootstrapStateUnavailable::Reason::invalidPreparation)), kStuck, {}, true},
        {"bootstrap state storage", failure(RegistryBootstrapStateUnavailable(RegistryBootstrapStateUnavailable::Reason::storage)), kSecureStorage, {}, false},
        {"bootstrap code", failure(RegistryBootstrapInvalid(RegistryBootstrapInvalid::Reason::bootstrapCode)), {},
         QStringLiteral("It is 43 characters"), false},
        {"bootstrap binding", failure(RegistryBootstrapInvalid(RegistryBootstrapInvalid::Reason::deviceBinding)), {},
         QStringLiteral("retrying cannot fix it"), true},
        {"bootstrap proof", failure(RegistryBootstrapInvalid(RegistryBootstrapInvalid::Reason::deviceProof)), {},
         QStringLiteral("needs a fresh install"), false},
        // Offers the release although its sentence is the one of any other reason.
        {"bootstrap preparation", failure(RegistryBootstrapInvalid(RegistryBootstrapInvalid::Reason::preparation)), {},
         QStringLiteral("(preparation)"), true},
        {"google account", failure(RegistryAuthRejected(RegistryAuthRejected::Reason::googleAccountSubstitution)), {},
         QStringLiteral("Sign in with the Google account"), false},
        {"google other", failure(RegistryAuthRejected(RegistryAuthRejected::Reason::callbackRejected)),
         QStringLiteral("Google sign-in could not be completed (callback_rejected). This is a fault in the app or the clinic "
                        "registry, not in your Google account — send this code to support."),
         {}, false},
        {"no google session", failure(RegistryGoogleSessionRequired()), {}, QStringLiteral("Setup did not complete"), false},
        {"time-out", failure(RegistryCallTimeout()), {}, QStringLiteral("Setup did not complete"), false},
    };
    for (const SaveCase& c : cases) {
        const QString sentence = S::saveFailure(c.failure);
        // An exact sentence also catches changes in punctuation or in the bracketed code. The
        // partial check leaves the rest of the wording free to change.
        if (!c.sentence.isEmpty())
            EXPECT_EQ(sentence, c.sentence) << c.name;
        else
            EXPECT_TRUE(sentence.contains(c.contains)) << c.name << ": " << sentence.toStdString();
        // Asked with the same exception_ptr as the sentence, so one failure object must give both
        // the text and the flag expected in its row.
        EXPECT_EQ(S::releaseClears(c.failure), c.releases) << c.name;
        // Spoken to a desktop: no touch gestures, no phone to restart.
        static const QRegularExpression handheld(QStringLiteral("\\b(Tap|tap|phone)\\b"));
        // Applies to every row, including those compared only in part. The word boundaries keep
        // words such as "tapped" or "telephone" from matching, and the pattern is case-sensitive,
        // so "Phone" at the start of a sentence would pass.
        EXPECT_FALSE(handheld.match(sentence).hasMatch()) << c.name << ": " << sentence.toStdString();
    }
}

// innerFailure unwraps an unavailability to the failure it was built with. Two exception_ptr
// values are equal only when they refer to the same exception object, so the expected causes are
// kept in variables: a second failure(...) of the same kind would not compare equal.
TEST(SyncSetupFailureSentences, InnerFailureIsTheCauseAnUnavailabilityCarries)
{
    const std::exception_ptr cause = failure(RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::deviceReplaced));
    const std::exception_ptr other = failure(RegistryCallTimeout());
    EXPECT_EQ(S::innerFailure(failure(RegistryAuthorizationUnavailable(QStringLiteral("refresh failed"), cause))), cause);
    // An unavailability with a reason text but no cause answers null, not itself, so a caller must
    // be ready for null even when it passed in a real failure.
    EXPECT_EQ(S::innerFailure(failure(RegistryAuthorizationUnavailable(QStringLiteral("registry unreachable")))), nullptr);
    EXPECT_EQ(S::innerFailure(failure(RegistryAuthorizationUnavailable())), nullptr);
    // A failure that is not an unavailability is its own inner failure and comes back as the same
    // object.
    EXPECT_EQ(S::innerFailure(other), other);
    // Null in gives null out, without a throw.
    EXPECT_EQ(S::innerFailure(nullptr), nullptr);
}

// A denial sentence is the explanation for the code, a space, and the code in round brackets. A
// code without an explanation still gets the general sentence and keeps its brackets, so
// "registry_brand_new" can be read out to support although this program has no words for it.
TEST(SyncSetupFailureSentences, DenialCodesKeepTheirCodeInBrackets)
{
    const QList<QPair<QString, QString>> cases{
        {QStringLiteral("registry_device_denied"),
         QStringLiteral("The administrator has not approved this device, or its approval was withdrawn. (registry_device_denied)")},
        {QStringLiteral("registry_auth_required"),
         QStringLiteral("The clinic registry needs a Google sign-in that has not completed. Try setup again. (registry_auth_required)")},
        {QStringLiteral("registry_internal"), QStringLiteral("The clinic registry refused this request. (registry_internal)")},
        // A code a newer registry introduces.
        {QStringLiteral("registry_brand_new"), QStringLiteral("Registry authorization was denied. (registry_brand_new)")},
    };
    for (const auto& [code, sentence] : cases)
        EXPECT_EQ(S::registryDenial(code), sentence) << code.toStdString();
    // Only the beginning is fixed here; what follows the first sentence may change without failing
    // the test.
    EXPECT_TRUE(S::registryDenial(QStringLiteral("registry_bootstrap_denied")).startsWith(QStringLiteral("The first-device bootstrap code was rejected.")));
    // accountMoved starts with the complete denial text for the binding mismatch and then adds
    // what to click after a blank line. Rewording that denial changes both, and this check keeps
    // them in step.
    EXPECT_TRUE(S::accountMoved().startsWith(S::registryDenial(QStringLiteral("registry_google_binding_mismatch"))));
    EXPECT_TRUE(S::accountMoved().endsWith(
        QStringLiteral("\n\nClick \"Cancel and change details\", then \"Use a different Google account\", and save again.")));
}

// Proof failures have their own wording even for types the save table also knows. A
// RegistryCallTimeout reads "Setup did not complete" when saving but "did not answer this device
// in time" here, and a DeviceCryptoUnavailable speaks of signing the approval request instead of
// creating a key. A change to one function does not carry over to the other.
TEST(SyncSetupFailureSentences, ProofFailures)
{
    // Several kinds may share a part: the signature and the key mismatch both say the registration
    // no longer matches. Denials are told apart by their code, so the three
    // RegistryAuthorizationDenied rows expect three different texts. The last row shows the
    // fallback, which puts the failure's own text between a fixed opening and "Send it again to
    // retry."
    const QList<QPair<std::exception_ptr, QString>> cases{
        {failure(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::cancelled)), QStringLiteral("was dismissed, so nothing was sent")},
        {failure(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::timedOut)), QStringLiteral("was not answered in time")},
        {failure(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::lockedOut)), QStringLiteral("locked out fingerprint")},
        {failure(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::failed)), QStringLiteral("could not confirm who you are")},
        {failure(DeviceCryptoUnavailable(QStringLiteral("key lost"))), QStringLiteral("sign the approval request (key lost)")},
        {failure(EnrollmentSignatureMismatch()), QStringLiteral("no longer match the registration")},
        {failure(EnrollmentKeyMismatch()), QStringLiteral("no longer match the registration")},
        {failure(EnrollmentChallengeExpired()), QStringLiteral("approval window closed before")},
        {failure(EnrollmentChallengeInvalid()), QStringLiteral("date, time and time zone")},
        {failure(RegistryAuthorizationDenied(QStringLiteral("registry_enrollment_challenge_invalid"))),
         QStringLiteral("had already expired")},
        {failure(RegistryAuthorizationDenied(QStringLiteral("registry_idempotency_conflict"))), QStringLiteral("Nothing has gone wrong.")},
        {failure(RegistryAuthorizationDenied(QStringLiteral("registry_authority_changed"))),
         QStringLiteral("re-approve it. (registry_authority_changed)")},
        {failure(RegistryCallTimeout()), QStringLiteral("did not answer this device in time")},
        {failure(RegistryDeviceEnrollmentInvalid(QStringLiteral("receipt"))),
         QStringLiteral("The approval request could not be sent: receipt. Send it again to retry.")},
    };
    for (const auto& [f, part] : cases) {
        const QString sentence = S::proofFailure(f);
        EXPECT_TRUE(sentence.contains(part)) << sentence.toStdString();
    }
    // A long failure text is cut to 199 characters and an ellipsis.
    const QString sentence = S::proofFailure(failure(FormatError(QString(300, u'x'))));
    // The 300 characters become 199 and one ellipsis, 200 in all, and the full stop of the
    // surrounding sentence still follows. The limit applies to the failure's own text, not to the
    // whole sentence.
    EXPECT_EQ(sentence, QStringLiteral("The approval request could not be sent: ") + QString(199, u'x') + QChar(0x2026)
                            + QStringLiteral(". Send it again to retry."));
}

// The offset is signed: negative means this device is behind the registry's clock, positive that
// it is ahead. An offset of up to 59 seconds either way adds nothing, and an unknown offset is
// treated the same. Otherwise the note follows the message after a blank line.
TEST(SyncSetupFailureSentences, ClockNote)
{
    const QString m = QStringLiteral("Sentence.");
    EXPECT_EQ(S::withClockNote(m, std::nullopt), m);
    EXPECT_EQ(S::withClockNote(m, -59s), m);
    EXPECT_EQ(S::withClockNote(m, 59s), m);
    // 90 seconds are told as "1 minute", in the singular: the part of a minute left over is
    // dropped, not rounded up.
    const QString behind = S::withClockNote(m, -90s);
    EXPECT_TRUE(behind.startsWith(m + QStringLiteral("\n\nSeparately: this device's clock is about 1 minute behind the clinic registry's clock.")))
        << behind.toStdString();
    // From an hour on the unit is hours, again cut down: 150 minutes are told as 2 hours. Exactly
    // 60 minutes is already "1 hour".
    const QString ahead = S::withClockNote(m, 2h + 30min);
    EXPECT_TRUE(ahead.contains(QStringLiteral("about 2 hours ahead of the clinic registry's clock"))) << ahead.toStdString();
    EXPECT_TRUE(S::withClockNote(m, 60min).contains(QStringLiteral("about 1 hour ahead of")));
    // One second short of the hour stays in minutes. Rounding to the nearest minute would make
    // this 60 minutes, so the check holds both the cut and the change of unit.
    EXPECT_TRUE(S::withClockNote(m, -(59min + 59s)).contains(QStringLiteral("about 59 minutes behind")));
}
