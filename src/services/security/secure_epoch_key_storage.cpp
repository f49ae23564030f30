/*
 * Lists one clinic's archive entries by filtering a read of the whole storage by prefix and
 * suffix; each value, matching or not, is wiped on the way.
 */
#include "services/security/secure_epoch_key_storage.h"

#include "services/security/secret_text.h"

QStringList SecureEpochKeyStorage::listArchiveRecordNames(const QString& clinicId)
{
    const QString prefix = QStringLiteral("tessaro.crypto.epoch.v2.") + clinicId + QLatin1Char('.');
    QStringList names;
    std::map<QString, QString> all = _storage.readAll();
    for (auto& [key, value] : all) {
        if (key.startsWith(prefix) && key.endsWith(QLatin1String(".archive")))
            names.append(key);
        SecretText::wipe(value);
    }
    return names;
}
