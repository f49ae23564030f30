#include "runtime/secure_buffer.h"

#include "runtime/secure_memory.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <utility>

namespace {
// Page-aligned memory kept out of core files (see SecureMemory); zero when handed out, wiped
// before it goes back.
std::uint8_t* allocate(std::size_t size) { return static_cast<std::uint8_t*>(SecureMemory::allocate(size)); }
void release(std::uint8_t* p, std::size_t size) noexcept { SecureMemory::release(p, size); }
}  // namespace

SecureBuffer::SecureBuffer(std::size_t size) : _data(allocate(size)), _size(size) {}

SecureBuffer::SecureBuffer(const void* data, std::size_t size) : _data(allocate(size)), _size(size)
{
    if (size)
        std::memcpy(_data, data, size);
}

SecureBuffer::SecureBuffer(QByteArrayView bytes) : SecureBuffer(bytes.data(), std::size_t(bytes.size())) {}

SecureBuffer::~SecureBuffer() { release(_data, _size); }

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0))
{
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept
{
    if (this != &other) {
        release(_data, _size);
        _data = std::exchange(other._data, nullptr);
        _size = std::exchange(other._size, 0);
    }
    return *this;
}

SecureBuffer SecureBuffer::takeFrom(QByteArray& source)
{
    SecureBuffer out(source.constData(), std::size_t(source.size()));
    wipe(source);
    source.clear();
    return out;
}

SecureBuffer SecureBuffer::clone() const { return SecureBuffer(_data, _size); }

void SecureBuffer::clear()
{
    release(_data, _size);
    _data = nullptr;
    _size = 0;
}

void SecureBuffer::resize(std::size_t size)
{
    if (size == _size)
        return;
    std::uint8_t* fresh = allocate(size);
    if (fresh && _data)
        std::memcpy(fresh, _data, size < _size ? size : _size);
    release(_data, _size);
    _data = fresh;
    _size = size;
}

void SecureBuffer::append(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    // The bytes may lie inside this buffer (b.append(b.view())): both parts are copied
    // into the new block before the old one is wiped and released.
    const std::size_t total = _size + std::size_t(bytes.size());
    std::uint8_t* fresh = allocate(total);
    if (_data)
        std::memcpy(fresh, _data, _size);
    std::memcpy(fresh + _size, bytes.data(), std::size_t(bytes.size()));
    release(_data, _size);
    _data = fresh;
    _size = total;
}

QByteArray SecureBuffer::toByteArray() const { return QByteArray(constChars(), qsizetype(_size)); }

bool SecureBuffer::constantTimeEquals(QByteArrayView other) const noexcept { return constantTimeEquals(view(), other); }

void SecureBuffer::wipe(QByteArray& bytes) noexcept
{
    if (!bytes.isEmpty() && !bytes.isDetached()) {
        // Shared data cannot be wiped without touching the other owner's copy;
        // detach so at least this handle no longer refers to it.
        bytes.detach();
    }
    if (!bytes.isEmpty())
        explicit_bzero(bytes.data(), std::size_t(bytes.size()));
}

void SecureBuffer::wipe(void* data, std::size_t size) noexcept
{
    if (data && size)
        explicit_bzero(data, size);
}

bool SecureBuffer::constantTimeEquals(QByteArrayView a, QByteArrayView b) noexcept
{
    if (a.size() != b.size())
        return false;
    if (a.isEmpty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), std::size_t(a.size())) == 0;
}
