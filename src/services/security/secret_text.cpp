/*
 * Tests isDetached() first, because data() on a shared text would detach and wipe only a fresh
 * copy.
 */
#include "services/security/secret_text.h"

#include "runtime/secure_buffer.h"

void SecretText::wipe(QString& text) noexcept
{
    if (!text.isEmpty() && text.isDetached())
        SecureBuffer::wipe(text.data(), std::size_t(text.size()) * sizeof(QChar));
    text.clear();
}
