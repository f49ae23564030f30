#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// A public point Q of the NIST P-256 curve (prime256v1), always a valid point of
// order N: it is only made from coordinates that were checked, or from a private
// scalar. Its SubjectPublicKeyInfo is the fixed 26-byte header followed by the
// uncompressed point (91 bytes).
class P256PublicKey {
public:
    static constexpr qsizetype kSpkiBytes = 91;
    static constexpr qsizetype kCoordinateBytes = 32;

    // The 26 DER bytes that precede 04 ‖ X ‖ Y in every P-256 SPKI.
    static QByteArrayView spkiHeader();
    // nullopt unless (x, y) is a point on the curve of order N with coordinates below p.
    static std::optional<P256PublicKey> fromCoordinates(QByteArrayView x, QByteArrayView y);
    // d × G; ArgumentError "scalar" unless d is 32 bytes with 1 <= d < N.
    static P256PublicKey forScalar(QByteArrayView scalar);

    const QByteArray& x() const noexcept { return _x; }
    const QByteArray& y() const noexcept { return _y; }
    QByteArray uncompressedPoint() const;  // 04 ‖ X ‖ Y
    QByteArray spki() const;

    bool operator==(const P256PublicKey& other) const { return _x == other._x && _y == other._y; }

private:
    P256PublicKey(QByteArray x, QByteArray y) : _x(std::move(x)), _y(std::move(y)) {}
    QByteArray _x;
    QByteArray _y;
};
