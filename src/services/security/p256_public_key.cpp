#include "services/security/p256_public_key.h"

#include "runtime/argument_error.h"
#include "services/security/openssl_p256.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {
constexpr unsigned char kHeader[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                       0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Public points that passed the point check, by their 64 coordinate bytes. The same few keys
// (this device's, its clinic's devices') are read again and again within one exchange, and the
// check's order test is a full scalar multiplication; a point seen before is the same point.
// Only points that passed are kept, at most `kKept`, the oldest replaced first. Any thread.
class CheckedPoints {
public:
    bool contains(const QByteArray& xy)
    {
        std::lock_guard lock(_mutex);
        return std::find(_points.begin(), _points.end(), xy) != _points.end();
    }
    void add(QByteArray xy)
    {
        std::lock_guard lock(_mutex);
        if (std::find(_points.begin(), _points.end(), xy) != _points.end())
            return;
        if (_points.size() < kKept) {
            _points.push_back(std::move(xy));
            return;
        }
        _points[_next] = std::move(xy);
        _next = (_next + 1) % kKept;
    }

private:
    static constexpr std::size_t kKept = 64;
    std::mutex _mutex;
    std::vector<QByteArray> _points;
    std::size_t _next = 0;
};

CheckedPoints& checkedPoints()
{
    static CheckedPoints points;
    return points;
}
}  // namespace

QByteArrayView P256PublicKey::spkiHeader() { return QByteArrayView(reinterpret_cast<const char*>(kHeader), 26); }

std::optional<P256PublicKey> P256PublicKey::fromCoordinates(QByteArrayView x, QByteArrayView y)
{
    if (x.size() != kCoordinateBytes || y.size() != kCoordinateBytes)
        return std::nullopt;
    QByteArray xy = x.toByteArray() + y.toByteArray();
    if (!checkedPoints().contains(xy)) {
        if (!OpenSslP256::validatedPoint(x, y))
            return std::nullopt;
        checkedPoints().add(xy);
    }
    return P256PublicKey(x.toByteArray(), y.toByteArray());
}

P256PublicKey P256PublicKey::forScalar(QByteArrayView scalar)
{
    BnPtr d = OpenSslP256::scalar(scalar);
    if (!d)
        throw ArgumentError(QStringLiteral("scalar"), QStringLiteral("must be a P-256 scalar in 1..N-1"));
    BnCtxPtr ctx = OpenSslP256::newCtx();
    EcPointPtr q(EC_POINT_new(OpenSslP256::group()));
    if (!q || EC_POINT_mul(OpenSslP256::group(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1)
        OpenSslP256::backendFailed();
    QByteArray x, y;
    if (!OpenSslP256::coordinates(q.get(), x, y))
        OpenSslP256::backendFailed();
    return P256PublicKey(std::move(x), std::move(y));
}

QByteArray P256PublicKey::uncompressedPoint() const
{
    QByteArray out;
    out.reserve(65);
    out.append('\x04');
    out.append(_x);
    out.append(_y);
    return out;
}

QByteArray P256PublicKey::spki() const
{
    QByteArray out;
    out.reserve(kSpkiBytes);
    out.append(spkiHeader());
    out.append(uncompressedPoint());
    return out;
}
