/*
 * Makes and uses an RSA key whose use the TPM ties to a PIN typed at a prompt. A request takes the
 * presence lock, opens the key file or has the person choose a PIN for a new key, then prompts
 * until the TPM signs, the person cancels, the deadline passes or the TPM locks or fails. The
 * single steps report through Status and SignOutcome; the locked methods turn these into
 * exceptions. A signature is verified against the key's own public part before it is returned.
 */
#include "tpm_pin_presence.h"

#include "crypto_error.h"
#include "installation_identity_store.h"
#include "rs256_checks.h"
#include "tpm_key_file.h"

#include "runtime/byte_codecs.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "services/security/crypto_primitives.h"

namespace tessaro::security {

namespace {

// Works on single bytes. The bytes of a multi-byte UTF-8 character are 0x80 or above and so never
// match.
bool isWhiteSpaceByte(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

QString sha256Hex(QByteArrayView data)
{
    try {
        return ByteCodecs::hexEncode(CryptoPrimitives::sha256(data));
    } catch (const HalvyraError&) {
        throw CryptoError("SHA-256 failed");
    }
}

// The steady clock is not moved by changes to the system time. A point in time, unlike a duration,
// can be handed to several prompts in a row without starting the limit again.
PresencePrompt::Deadline deadlineAfter(std::chrono::milliseconds limit)
{
    return std::chrono::steady_clock::now() + limit;
}

}  // namespace

QString TpmPinPresence::statusName(Status status)
{
    switch (status) {
    case Status::success:
        return QStringLiteral("success");
    case Status::unknownError:
        return QStringLiteral("unknown_error");
    case Status::notFound:
        return QStringLiteral("not_found");
    case Status::userCanceled:
        return QStringLiteral("user_canceled");
    case Status::userPrefersPassword:
        return QStringLiteral("user_prefers_password");
    case Status::credentialAlreadyExists:
        return QStringLiteral("credential_already_exists");
    case Status::securityDeviceLocked:
        return QStringLiteral("security_device_locked");
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return QStringLiteral("unrecognised_status");
}

// The client is built from _environment, which must not be null and has to stay declared before
// _client, because members are initialised in the order of their declaration.
TpmPinPresence::TpmPinPresence(std::shared_ptr<const DeviceCryptoEnvironment> environment)
    : _environment(std::move(environment)), _client(_environment->tpm)
{
}

// One mutex serves all instances. It is not recursive: code that holds it must not call
// presencePublicKey, signWithUserPresence or deleteCredential, which take it themselves.
std::mutex& TpmPinPresence::presenceLock()
{
    static std::mutex mutex;
    return mutex;
}

// Gives 32 bytes whatever the length of the PIN. Creating and signing must both go through here,
// or the right PIN would be refused.
SecureBuffer TpmPinPresence::authValueFor(const SecureBuffer& pin)
{
    QByteArray digest = CryptoPrimitives::sha256(pin.view());
    return SecureBuffer::takeFrom(digest);
}

bool TpmPinPresence::isSupported() const
{
    return _client.reachable();
}

// Looks at the file alone and does not ask the TPM, so success means that a readable RSA key is
// stored, not that this TPM can load it. blob may be null and is set only on success.
TpmPinPresence::Status TpmPinPresence::openCredential(const QString& credentialName, TpmKeyBlob* blob) const
{
    try {
        const std::optional<TpmKeyBlob> stored = TpmKeyFile(_environment->keyFolder, credentialName).read();
        if (!stored)
            return Status::notFound;
        const std::optional<TpmPublicKey> info = TpmClient::readPublic(*stored);
        if (!info || info->type != TpmPublicKey::Type::rsa)
            return Status::unknownError;
        if (blob)
            *blob = *stored;
        return Status::success;
    } catch (const TpmKeyFile::Failure&) {
        return Status::unknownError;
    }
}

std::optional<TpmPinPresence::Status> TpmPinPresence::createCredential(const QString& credentialName,
                                                                      std::chrono::milliseconds limit,
                                                                      bool keepPinForm) const
{
    // A file that is damaged or holds another kind of key gives unknownError and also stops here,
    // so it is not overwritten by a new key.
    if (openCredential(credentialName) != Status::notFound)
        return Status::credentialAlreadyExists;
    if (!_environment->presencePrompt || !_client.target().exists())
        return Status::unknownError;
    PresencePrompt::Answer answer =
        _environment->presencePrompt->ask(PresencePrompt::Purpose::choosePin, false, deadlineAfter(limit));
    if (answer.kind == PresencePrompt::Answer::Kind::timedOut)
        return std::nullopt;
    if (answer.kind == PresencePrompt::Answer::Kind::cancelled)
        return Status::userCanceled;
    // The authorisation value and the form are both taken from the PIN, so they have to come
    // before it is cleared.
    const SecureBuffer auth = authValueFor(answer.pin);
    const PresencePinForm form = PresencePinForm::of(answer.pin);
    answer.pin.clear();
    try {
        const TpmKeyBlob blob = _client.createKey(TpmClient::KeyKind::rsa2048Rs256, auth.view());
        TpmKeyFile(_environment->keyFolder, credentialName).write(blob);
        // The form is kept only after the key file is written, so a failed creation does not
        // record a form for a key that was not stored.
        if (keepPinForm)
            form.write(_environment->settingsFile, credentialName);
        return Status::success;
    } catch (const TpmError&) {
        return Status::unknownError;
    } catch (const TpmKeyFile::Failure&) {
        return Status::unknownError;
    }
}

// Gives an empty array when the blob does not parse or is not RSA; the callers here test the
// result with isRsa2048Spki.
QByteArray TpmPinPresence::publicKeyOf(const TpmKeyBlob& blob)
{
    const std::optional<TpmPublicKey> info = TpmClient::readPublic(blob);
    if (!info || info->type != TpmPublicKey::Type::rsa)
        return {};
    return Rs256Checks::rsaSpki(info->modulus, info->exponent);
}

std::optional<int> TpmPinPresence::triesLeft() const
{
    try {
        const quint32 most = _client.maxAuthFail();
        const quint32 used = _client.lockoutCounter();
        if (most == 0)
            return std::nullopt;
        // With a limit of 32 and 30 failures counted, 2 tries are left. The comparison keeps the
        // unsigned subtraction from wrapping when the count has reached or passed the limit.
        return int(used >= most ? 0 : most - used);
    } catch (...) {
        // The number is only a hint for the prompt, so a failed query must not end the request.
        return std::nullopt;
    }
}

// The outcome starts as unknownError without a time-out, so the early returns for a missing prompt
// or a failed hash or lockout query report a failure without setting anything.
TpmPinPresence::SignOutcome TpmPinPresence::requestSignature(const TpmKeyBlob& blob, QByteArrayView input,
                                                             std::chrono::milliseconds limit, const QString& action,
                                                             const std::optional<PresencePinForm>& form) const
{
    SignOutcome outcome;
    // Set once for the whole request: with a limit of 120 seconds, a wrong PIN after 50 leaves 70
    // for the further tries.
    const PresencePrompt::Deadline deadline = deadlineAfter(limit);
    if (!_environment->presencePrompt)
        return outcome;
    QByteArray digest;
    try {
        digest = CryptoPrimitives::sha256(input);
        // A locked TPM would refuse any PIN unchecked: nobody is asked for one.
        if (_client.inLockout()) {
            outcome.status = Status::securityDeviceLocked;
            return outcome;
        }
    } catch (...) {
        return outcome;
    }
    // These two flags tell the next prompt why it asks again: refused after the TPM turned a PIN
    // down, notChipPin after the form check did. At most one of them is set.
    bool refused = false;
    bool notChipPin = false;
    for (;;) {
        PresencePrompt::Details details;
        details.action = action;
        // Queried anew in each round, since a wrong PIN in the round before has changed the TPM's
        // count.
        details.triesLeft = triesLeft();
        details.notChipPin = notChipPin;
        PresencePrompt::Answer answer =
            _environment->presencePrompt->ask(PresencePrompt::Purpose::confirmPin, refused, deadline, details);
        if (answer.kind == PresencePrompt::Answer::Kind::timedOut) {
            outcome.timedOut = true;
            return outcome;
        }
        if (answer.kind == PresencePrompt::Answer::Kind::cancelled) {
            outcome.status = Status::userCanceled;
            return outcome;
        }
        // A PIN of another form than the chip's (a staff sign-in PIN, most often) is not
        // tried, so it costs none of the chip's tries.
        if (form && !form->admits(answer.pin)) {
            answer.pin.clear();
            notChipPin = true;
            refused = false;
            // Without this check, PINs of the wrong form could keep the loop going past the
            // deadline if the prompt still answered.
            if (std::chrono::steady_clock::now() >= deadline) {
                outcome.timedOut = true;
                return outcome;
            }
            continue;
        }
        notChipPin = false;
        // The typed PIN is cleared before the TPM is called; only its hash lives on, until the end
        // of this round.
        const SecureBuffer auth = authValueFor(answer.pin);
        answer.pin.clear();
        try {
            outcome.signature = _client.signRsassaSha256(blob, auth.view(), digest);
            outcome.status = Status::success;
            return outcome;
        } catch (const TpmError& e) {
            // Tested before the wrong-PIN case, because a locked TPM ends the request while a
            // wrong PIN leads to another prompt.
            if (e.lockedOut()) {
                outcome.status = Status::securityDeviceLocked;
                return outcome;
            }
            // Any other TPM error ends the request, as a different PIN would not cure it.
            if (!e.authorizationFailed()) {
                outcome.status = Status::unknownError;
                return outcome;
            }
            refused = true;  // the TPM counted it; ask again until the deadline
            if (std::chrono::steady_clock::now() >= deadline) {
                outcome.timedOut = true;
                return outcome;
            }
        }
    }
}

void TpmPinPresence::removeCredential(const QString& credentialName) const
{
    try {
        // The key file goes first. If deleting it fails, the exception skips the next line and the
        // key that is still there keeps its PIN form.
        TpmKeyFile(_environment->keyFolder, credentialName).remove();
        PresencePinForm::remove(_environment->settingsFile, credentialName);
    } catch (const TpmKeyFile::Failure&) {
        throw StateError(QStringLiteral("presence_credential_delete_failed"));
    }
}

// Expects the caller to hold the presence lock, so that no other request can create the same
// credential between the opening and the creating.
TpmKeyBlob TpmPinPresence::openOrCreate(const QString& credentialName)
{
    if (!InstallationIdentityStore::isPresenceCredentialName(credentialName))
        throw CryptoError("Windows Hello credential name is invalid");
    TpmKeyBlob blob;
    const Status opened = openCredential(credentialName, &blob);
    if (opened == Status::success)
        return blob;
    // Only a missing key leads on to creation; one that cannot be opened is an error, as replacing
    // it would change the public key without notice.
    if (opened != Status::notFound)
        throw CryptoError(("Windows Hello credential cannot be opened (" + statusName(opened) + ")").toStdString());
    // Choosing a PIN has its own limit of two minutes, which does not come out of the signing
    // request's timeout.
    const std::optional<Status> created = createCredential(credentialName, kCreateLimit, true);
    if (!created)
        throw CryptoError("Windows Hello operation timed out");
    if (*created != Status::success)
        throw CryptoError(("Windows Hello credential cannot be created (" + statusName(*created) + ")").toStdString());
    // The blob is read back from disk, so the key used from here on is the one that later calls
    // will find.
    if (openCredential(credentialName, &blob) != Status::success)
        throw CryptoError("Windows Hello credential cannot be opened (unknown_error)");
    return blob;
}

QByteArray TpmPinPresence::presencePublicKey(const QString& credentialName)
{
    std::lock_guard lock(presenceLock());
    if (!isSupported())
        throw CryptoError("Windows Hello is not supported");
    const TpmKeyBlob blob = openOrCreate(credentialName);
    const QByteArray spki = publicKeyOf(blob);
    if (!Rs256Checks::isRsa2048Spki(spki))
        throw CryptoError("Windows Hello did not return RSA-2048 SPKI");
    return spki;
}

PresenceSignature TpmPinPresence::signWithUserPresence(const QString& credentialName, const PresenceRequest& request)
{
    std::lock_guard lock(presenceLock());
    const QByteArray& reason = request.reasonUtf8;
    // The order matters: front and back may be called only on a non-empty array, which the isEmpty
    // test ahead of them ensures. The whole check comes before openOrCreate, so an invalid request
    // neither prompts nor makes a key.
    if (request.signatureInput.isEmpty() || request.signatureInput.size() > 4096 || reason.isEmpty()
        || reason.size() > 256 || isWhiteSpaceByte(reason.front()) || isWhiteSpaceByte(reason.back())
        || request.timeoutMilliseconds < 1 || request.timeoutMilliseconds > 120000)
        throw CryptoError("Windows Hello signing request is invalid");
    const TpmKeyBlob blob = openOrCreate(credentialName);
    const QByteArray spki = publicKeyOf(blob);
    if (!Rs256Checks::isRsa2048Spki(spki))
        throw CryptoError("Windows Hello did not return RSA-2048 SPKI");
    const SignOutcome outcome =
        requestSignature(blob, request.signatureInput, std::chrono::milliseconds(request.timeoutMilliseconds),
                         QString::fromUtf8(reason), PresencePinForm::read(_environment->settingsFile, credentialName));
    // Has to come before the switch: a timed-out outcome still has the status unknownError and
    // would be reported as user_presence_failed.
    if (outcome.timedOut)
        throw CryptoError("user_presence_timeout");
    switch (outcome.status) {
    case Status::success:
        break;
    case Status::userCanceled:
        throw CryptoError("user_presence_cancelled");
    case Status::securityDeviceLocked:
        throw CryptoError("user_presence_locked_out");
    default:
        throw CryptoError("user_presence_failed");
    }
    // An RSA-2048 signature is 2048 / 8 = 256 bytes long. It must verify with PKCS #1 v1.5
    // padding, the one RS256 prescribes, and must not verify as PSS.
    if (!Rs256Checks::isRsa2048Spki(spki) || outcome.signature.size() != 256
        || !Rs256Checks::verifyRs256(spki, request.signatureInput, outcome.signature, Rs256Checks::Padding::pkcs1v15)
        || Rs256Checks::verifyRs256(spki, request.signatureInput, outcome.signature, Rs256Checks::Padding::pss))
        throw CryptoError("Windows Hello signature is not strict RS256");
    return PresenceSignature{QStringLiteral("RS256"), sha256Hex(spki), outcome.signature, spki};
}

bool TpmPinPresence::deleteCredential(const QString& credentialName)
{
    std::lock_guard lock(presenceLock());
    if (!InstallationIdentityStore::isPresenceCredentialName(credentialName))
        return false;
    removeCredential(credentialName);
    // Looks again after the deletion, so true rests on the file being absent and not merely on the
    // call having returned. A credential that never existed also gives true.
    return openCredential(credentialName) == Status::notFound;
}

}  // namespace tessaro::security
