#pragma once

#include <QString>

namespace tessaro::security {

// The key generation of each installation namespace, in the settings store under
// "Software\Halvyra\DeviceCryptoV2\Generations" (a 64-bit value named by the
// namespace): 1 until the first destruction of the key bundle, then one more for each.
// Read and advanced under the key-store lock of DeviceKeyStore. Failures are
// CryptoErrors.
class KeyGenerationStore {
public:
    static constexpr const char* kKey = "Software\\Halvyra\\DeviceCryptoV2\\Generations";
    static constexpr quint64 kMaximumGeneration = 9007199254740991ULL;  // 2^53 - 1

    explicit KeyGenerationStore(QString settingsFile);

    // An absent value reads as 1 (and is written as 1).
    quint64 currentGeneration(const QString& installationNamespace);
    // Stores current + 1; "key generation is exhausted" at 2^53 - 1.
    void advanceGeneration(const QString& installationNamespace, quint64 current);

private:
    QString _settingsFile;
};

}  // namespace tessaro::security
