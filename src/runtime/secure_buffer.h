#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstddef>
#include <cstdint>

// A byte buffer for secrets (keys, shared secrets, plaintexts), held in memory that core
// files leave out (SecureMemory). Its memory is
// zeroed when it is destroyed, cleared, resized or moved from. It is move-only:
// copies are explicit (clone) so that every copy of a secret is visible in code.
class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(std::size_t size);  // zero-filled
    SecureBuffer(const void* data, std::size_t size);
    explicit SecureBuffer(QByteArrayView bytes);
    ~SecureBuffer();

    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    // Takes the bytes of a QByteArray and wipes the source.
    static SecureBuffer takeFrom(QByteArray& source);

    SecureBuffer clone() const;
    void clear();  // wipes and releases
    void resize(std::size_t size);  // keeps the prefix; new bytes are zero
    void append(QByteArrayView bytes);

    std::size_t size() const noexcept { return _size; }
    bool isEmpty() const noexcept { return _size == 0; }
    std::uint8_t* data() noexcept { return _data; }
    const std::uint8_t* data() const noexcept { return _data; }
    const char* constChars() const noexcept { return reinterpret_cast<const char*>(_data); }
    char* chars() noexcept { return reinterpret_cast<char*>(_data); }
    QByteArrayView view() const noexcept { return QByteArrayView(constChars(), qsizetype(_size)); }

    // A QByteArray copy. The caller owns the copy and must wipe it (wipe()).
    QByteArray toByteArray() const;

    // Constant-time comparison of contents (sizes are not secret).
    bool constantTimeEquals(QByteArrayView other) const noexcept;

    // Zeroes the memory of a QByteArray in place (detaching first would leave a copy, so
    // callers pass arrays they own).
    static void wipe(QByteArray& bytes) noexcept;
    static void wipe(void* data, std::size_t size) noexcept;
    static bool constantTimeEquals(QByteArrayView a, QByteArrayView b) noexcept;

private:
    std::uint8_t* _data = nullptr;
    std::size_t _size = 0;
};
