#pragma once

#include <QByteArray>

// A raw P-256 signature read apart: r and s as 32-byte unsigned big-endian integers.
class P256Signature {
public:
    P256Signature(QByteArray r, QByteArray s) : _r(std::move(r)), _s(std::move(s)) {}
    const QByteArray& r() const noexcept { return _r; }
    const QByteArray& s() const noexcept { return _s; }
    QByteArray raw() const { return _r + _s; }

private:
    QByteArray _r;
    QByteArray _s;
};
