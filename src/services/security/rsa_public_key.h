#pragma once

#include <QByteArray>

// An RSA public key as this system admits it: a 2048-bit modulus (256 bytes,
// big-endian, highest bit set) and the public exponent 65537.
class RsaPublicKey {
public:
    RsaPublicKey(QByteArray modulus, qint64 exponent) : _modulus(std::move(modulus)), _exponent(exponent) {}
    const QByteArray& modulus() const noexcept { return _modulus; }
    qint64 exponent() const noexcept { return _exponent; }

private:
    QByteArray _modulus;
    qint64 _exponent;
};
