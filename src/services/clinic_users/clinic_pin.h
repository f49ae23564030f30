#pragma once

#include <QByteArrayView>
#include <QString>
#include <optional>

struct ClinicUser;
class SecureBuffer;

// Staff PINs: at least four ASCII digits after trimming (no upper limit), stretched with
// PBKDF2-HMAC-SHA-256, 120,000 iterations, a 16-byte salt and a 32-byte key. The parameters are
// part of the stored roster: hashes verify only with the same ones.
class ClinicPin {
public:
    static constexpr int kIterations = 120'000;
    static constexpr int kSaltBytes = 16;
    static constexpr int kKeyBytes = 32;

    struct Derived {
        QString hash;  // standard Base64
        QString salt;  // standard Base64
    };

    static bool isWellFormed(const QString& pin);
    // A fresh salt and the stretched key; none when the PIN is not well formed. The stretch runs
    // on a worker thread ("clinic-pin-stretch") and this call waits for it, so it is
    // never made on the UI thread.
    static std::optional<Derived> derive(const QString& pin);
    // False without a PIN, for a PIN that is not well formed, a salt that is not 16 bytes, and
    // on any failure; the comparison takes the same time wherever the first difference lies.
    static bool matches(const ClinicUser& user, const QString& pin);

    static bool constantTimeEquals(QByteArrayView a, QByteArrayView b);
    // The derivation itself; ArgumentError "PBKDF2 parameters must match the frozen
    // compatibility profile." unless the salt is 16 bytes.
    static SecureBuffer stretchPin(const QString& trimmedPin, QByteArrayView salt);
};
