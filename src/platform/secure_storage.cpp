#include "platform/secure_storage.h"

#include "runtime/argument_error.h"
#include "runtime/text_utils.h"

void SecureStorage::requireValidKey(const QString& key)
{
    // The Secret Service carries keys as D-Bus strings (UTF-8 without NUL): an unpaired
    // surrogate would become U+FFFD and two different keys would share one entry.
    if (key.isEmpty() || key.contains(QChar(u'\0')) || TextUtils::hasLoneSurrogate(key))
        throw ArgumentError(QStringLiteral("key"), QStringLiteral("A nonempty secure storage key is required."));
}
