#include "key_generation_store.h"

#include "crypto_error.h"
#include "installation_identity_store.h"
#include "runner_settings_store.h"

#include "runtime/halvyra_error.h"

#include <QtEndian>

namespace tessaro::security {

namespace {
const QString kKeyPath = QString::fromLatin1(KeyGenerationStore::kKey);
}

KeyGenerationStore::KeyGenerationStore(QString settingsFile) : _settingsFile(std::move(settingsFile)) {}

quint64 KeyGenerationStore::currentGeneration(const QString& installationNamespace)
{
    if (!InstallationIdentityStore::isCanonicalUuid(installationNamespace))
        throw CryptoError("installation identity is not a canonical UUID");
    RunnerSettingsStore store(_settingsFile);
    std::optional<RunnerSettingsStore::Value> value;
    try {
        store.createKey(kKeyPath);
        value = store.query(kKeyPath, installationNamespace);
    } catch (const HalvyraError&) {
        throw CryptoError("generation registry failed");
    }
    if (!value) {
        try {
            store.set(kKeyPath, installationNamespace, RunnerSettingsStore::qwordValue(1));
        } catch (const HalvyraError&) {
            // Not reported: the next read finds no value again and again answers 1.
        }
        return 1;
    }
    if (value->type != RunnerSettingsStore::ValueType::qword || value->data.size() != 8)
        throw CryptoError("key generation is invalid");
    const quint64 generation = qFromLittleEndian<quint64>(value->data.constData());
    if (generation < 1 || generation > kMaximumGeneration)
        throw CryptoError("key generation is invalid");
    return generation;
}

void KeyGenerationStore::advanceGeneration(const QString& installationNamespace, quint64 current)
{
    if (current > kMaximumGeneration - 1)
        throw CryptoError("key generation is exhausted");
    RunnerSettingsStore store(_settingsFile);
    try {
        store.createKey(kKeyPath);
    } catch (const HalvyraError&) {
        throw CryptoError("generation registry failed");
    }
    try {
        store.set(kKeyPath, installationNamespace, RunnerSettingsStore::qwordValue(current + 1));
    } catch (const HalvyraError&) {
        throw CryptoError("generation update failed");
    }
}

}  // namespace tessaro::security
