#include "services/appointments/booking_qr_code.h"

#include <memory>
#include <qrencode.h>

std::optional<BookingQrCode> BookingQrCode::encode(const QByteArray& utf8)
{
    if (utf8.isEmpty())
        return std::nullopt;
    // Byte mode keeps the link exactly as written (no case folding of the Kanji or alphanumeric modes).
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0)
        return std::nullopt;
    BookingQrCode result;
    result._width = code->width;
    result._version = code->version;
    const std::size_t n = std::size_t(code->width) * std::size_t(code->width);
    result._modules.reserve(qsizetype(n));
    for (std::size_t i = 0; i < n; ++i)
        result._modules.append((code->data[i] & 1) != 0);
    return result;
}
