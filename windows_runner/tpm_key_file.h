#pragma once

#include "tpm_client.h"

#include <QString>
#include <optional>

namespace tessaro::security {

// The key files of the TPM key provider: one file per key name in the key folder
// ("<name>.tpmkey", owner-only), holding the TPM's blob of the key. The private part
// is wrapped by the TPM, so the file is useless without this TPM; deleting the file
// deletes the key (its bytes are overwritten first). Failures are TpmKeyFile::Failure.
class TpmKeyFile {
public:
    struct Failure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    TpmKeyFile(QString folder, QString keyName);

    QString path() const;
    bool exists() const;
    // nullopt when there is no file; Failure when it cannot be read or is not a key file.
    std::optional<TpmKeyBlob> read() const;
    // Replaces any file of this name atomically.
    void write(const TpmKeyBlob& blob) const;
    // False when there was no file.
    bool remove() const;

    // A key name is a file name here: only these characters, at most 128 of them.
    static bool isUsableName(const QString& keyName) noexcept;

private:
    QString _folder;
    QString _keyName;
};

}  // namespace tessaro::security
