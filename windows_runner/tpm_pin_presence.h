#pragma once

#include "device_crypto_environment.h"
#include "presence_pin_form.h"
#include "presence_prompt.h"
#include "tpm_client.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace tessaro::security {

// A presence signature request as the device-key channel passes it on.
struct PresenceRequest {
    QByteArray signatureInput;  // 1 to 4,096 bytes
    QByteArray reasonUtf8;      // 1 to 256 bytes, no white space at either end
    qint64 timeoutMilliseconds = 0;  // 1 to 120,000
};

struct PresenceSignature {
    QString algorithm;      // "RS256"
    QString keyId;          // lower-case hex SHA-256 of the SPKI
    QByteArray signature;   // 256 bytes
    QByteArray publicKey;   // the SPKI it was checked against
};

// User presence with an RSA-2048 key in the TPM whose authorisation is the person's
// PIN: a signature needs the PIN, which the TPM checks (a wrong PIN is counted by the
// TPM's dictionary-attack lockout, never by this program). The key ("credential") is
// named by the presence credential name and made on first use, when the person
// chooses its PIN. Its blob lives in the key folder. RS256 signatures are checked
// strictly before they are handed out.
//
// The whole of presencePublicKey, signWithUserPresence and deleteCredential runs under
// the process-wide presence lock, the time the person takes to answer included, so a
// second request waits for the first. Failures are CryptoErrors; the refusals of a
// presence signature carry the channel's codes as messages ("user_presence_cancelled",
// "user_presence_timeout", "user_presence_locked_out").
class TpmPinPresence {
public:
    // The result statuses of the credential operations, as their names appear in messages.
    enum class Status { success, unknownError, notFound, userCanceled, userPrefersPassword, credentialAlreadyExists,
                        securityDeviceLocked };
    static QString statusName(Status status);

    static constexpr std::chrono::milliseconds kSupportLimit{15000};
    static constexpr std::chrono::milliseconds kOpenLimit{30000};
    static constexpr std::chrono::milliseconds kCreateLimit{120000};
    static constexpr std::chrono::milliseconds kDeleteLimit{30000};

    explicit TpmPinPresence(std::shared_ptr<const DeviceCryptoEnvironment> environment);

    // A TPM answers: presence keys can be made and used.
    bool isSupported() const;
    QByteArray presencePublicKey(const QString& credentialName);
    PresenceSignature signWithUserPresence(const QString& credentialName, const PresenceRequest& request);
    // True when the credential is confirmed gone; false for a malformed name (nothing
    // is deleted). A deletion that fails raises.
    bool deleteCredential(const QString& credentialName);

    // The single steps, without the presence lock (the capability probe uses them):
    // opening, creating (the person chooses the PIN; nullopt when the limit passed
    // unanswered), reading the public key, one signature request (the person enters the
    // PIN until the TPM accepts it, or cancels), and deleting.
    Status openCredential(const QString& credentialName, TpmKeyBlob* blob = nullptr) const;
    // keepPinForm: the chosen PIN's form is kept for the prompts to come (PresencePinForm); the
    // capability probe's throwaway credential keeps none.
    std::optional<Status> createCredential(const QString& credentialName, std::chrono::milliseconds limit,
                                           bool keepPinForm = false) const;
    static QByteArray publicKeyOf(const TpmKeyBlob& blob);
    struct SignOutcome {
        Status status = Status::unknownError;
        bool timedOut = false;
        QByteArray signature;
    };
    // `action` is what the prompt says is confirmed; a PIN typed that `form` does not admit is
    // not given to the TPM (it cannot be the chip's) and the prompt asks again saying so.
    SignOutcome requestSignature(const TpmKeyBlob& blob, QByteArrayView input, std::chrono::milliseconds limit,
                                 const QString& action = QString(),
                                 const std::optional<PresencePinForm>& form = std::nullopt) const;
    // Wrong PINs the TPM still takes before its lockout; none when it cannot tell.
    std::optional<int> triesLeft() const;
    void removeCredential(const QString& credentialName) const;

    // The TPM authorisation value of a PIN: SHA-256 of its UTF-8 bytes.
    static SecureBuffer authValueFor(const SecureBuffer& pin);
    static std::mutex& presenceLock();

private:
    TpmKeyBlob openOrCreate(const QString& credentialName);

    std::shared_ptr<const DeviceCryptoEnvironment> _environment;
    TpmClient _client;
};

}  // namespace tessaro::security
