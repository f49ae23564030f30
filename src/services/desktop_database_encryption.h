#pragma once

#include "services/plaintext_migration_report.h"

#include <QByteArrayView>
#include <QString>
#include <map>
#include <optional>

class Clock;
class Database;
class DatabaseFactory;
class SecureBuffer;

// Keeps the clinic database on disk encrypted. Before every open, a plaintext file left by an
// older build is converted into an encrypted one under the clinic's key, with every table's
// rows counted before and after; the plaintext file is kept beside it and never deleted. After
// every open, the file is proven to be encrypted: a plaintext file, or one that opens under a
// key it was not created with, stops the open.
//
// The conversion copies the file, lets the page-encryption layer rekey the copy from plaintext,
// counts the copy's rows under the key, and only then swaps it in: the plaintext file first
// gets its kept name as a second link, and one atomic rename puts the verified copy under the
// database name. At every moment the database name holds either the untouched plaintext file
// or the verified encrypted one.
class DesktopDatabaseEncryption {
public:
    DesktopDatabaseEncryption() = delete;

    // The two fixed wrong passphrases of the encryption proof (29 characters, lower-case
    // letters and hyphens, differing only in their last character). Never a clinic's key.
    static const QByteArray kFirstProbeKey;
    static const QByteArray kSecondProbeKey;
    // The key text the proof opens with for a probe: the raw key x'<SHA-256 of the probe, hex>',
    // which costs the page cipher no key derivation.
    static QByteArray probeCipherKey(const QByteArray& probe);

    // True when the file exists and starts with the plain SQLite header ("SQLite format 3\0").
    // False when it is absent, shorter than 16 bytes, or unreadable.
    static bool isPlaintextDatabase(const QString& path);

    // Converts a plaintext database at path; never fails (every problem is outcome failed with a
    // detail, and the plaintext file stays at its path). The key must be PRAGMA-safe.
    static PlaintextMigrationReport migrateIfPlaintext(DatabaseFactory& factory, const SecureBuffer& key,
                                                       const QString& path, const Clock& clock);

    // Completes when the file is absent or proven encrypted; throws DatabaseNotEncrypted otherwise.
    static void assertEncrypted(DatabaseFactory& factory, const SecureBuffer& key, const QString& path);

    // Non-empty and only ASCII letters, digits and hyphens: the shape a key must have before it
    // may be handed to the database layer.
    static bool isPragmaSafeKey(QByteArrayView key);

    // Every table's row count (virtual tables and their shadow tables included), by name.
    static std::map<QString, qint64> rowCounts(Database& db);
    // The first difference between the counts before and after, or none.
    static std::optional<QString> describeMismatch(const std::map<QString, qint64>& before,
                                                    const std::map<QString, qint64>& after);
    // Deletes the file when it exists, ignoring any failure.
    static void deleteScratch(const QString& path);
};
