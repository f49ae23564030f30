#pragma once

#include "runtime/halvyra_error.h"

// The clinic database on disk is not protected by its key: a plaintext file, or a file that
// opens under a key it was not created with. The message names the path, never a key.
class DatabaseNotEncrypted : public HalvyraError {
public:
    explicit DatabaseNotEncrypted(QString detail)
        : HalvyraError(QStringLiteral("DatabaseNotEncrypted: ") + detail), _detail(std::move(detail)) {}
    const char* typeName() const noexcept override { return "DatabaseNotEncrypted"; }
    const QString& detail() const noexcept { return _detail; }

private:
    QString _detail;
};
