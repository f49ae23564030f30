#pragma once

#include <QByteArray>
#include <QList>
#include <optional>

// The QR code of a text (the booking link), as a square of dark and light modules without the
// quiet zone; error correction at level M, the smallest version that holds the text as bytes.
class BookingQrCode {
public:
    // The modules a printed code leaves light on every side.
    static constexpr int kQuietZone = 4;

    // None when the text is empty or too long for any QR version.
    static std::optional<BookingQrCode> encode(const QByteArray& utf8);

    int width() const { return _width; }
    int version() const { return _version; }
    bool isDark(int x, int y) const { return _modules[std::size_t(y) * std::size_t(_width) + std::size_t(x)]; }

private:
    BookingQrCode() = default;
    int _width = 0;
    int _version = 0;
    QList<bool> _modules;
};
