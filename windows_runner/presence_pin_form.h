#pragma once

#include "runtime/secure_buffer.h"

#include <QString>
#include <optional>

namespace tessaro::security {

// The form of the presence key's PIN, kept when the PIN is chosen: its length and whether it
// is digits only, never the PIN or anything derived from its value. A PIN typed later whose
// form differs cannot be the chip's, so it is not tried: a staff sign-in PIN typed into the
// chip's prompt by mistake does not walk the chip towards its lockout. The PIN itself stays
// guarded by the TPM's own lockout, so the form narrows nothing an attacker could try offline.
//
// Kept in the runner's settings store beside the installation identity, one value per presence
// credential. A credential made before forms were kept has none, and then every PIN is tried.
class PresencePinForm {
public:
    static PresencePinForm of(const SecureBuffer& pin);
    static std::optional<PresencePinForm> read(const QString& settingsFile, const QString& credentialName);
    void write(const QString& settingsFile, const QString& credentialName) const;
    static void remove(const QString& settingsFile, const QString& credentialName);

    // False when `pin` certainly is not the PIN of this form.
    bool admits(const SecureBuffer& pin) const;

    int length() const { return _length; }
    bool digitsOnly() const { return _digitsOnly; }

private:
    PresencePinForm(int length, bool digitsOnly) : _length(length), _digitsOnly(digitsOnly) {}

    int _length = 0;       // in Unicode code points
    bool _digitsOnly = false;
};

}  // namespace tessaro::security
