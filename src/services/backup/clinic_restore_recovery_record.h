#pragma once

#include "services/backup/clinic_restore_media_binding.h"
#include "services/backup/clinic_restore_original_file.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>

// The authenticated record a restore leaves beside the clinic database: which restore is under
// way (operation id), which database it belongs to (a digest of its path), which live files were
// kept aside (length and SHA-256 of each) and whether the restore reached its commit point. The
// pending record (committed false) and the commit marker (committed true) are the same record.
//
// File: {"body":"<base64 of the compact JSON payload>","mac":"<base64 of HMAC-SHA256>"}, at most
// 8,192 bytes; the MAC key is HMAC-SHA256(database key, "tessaro.restore-recovery.record.v1").
// Decoding is strict: a payload that is not exactly the canonical encoding of the record it
// describes, or that names another database path, is refused. Every refusal is a FormatError
// with its code.
class ClinicRestoreRecoveryRecord {
public:
    static constexpr qsizetype kMaxFileBytes = 8192;
    static const char* const kDomain;  // "tessaro.restore-recovery.record.v1"

    // FormatError "restore_record_invalid" (operation, live, originals list), or those of the
    // member checks ("restore_record_file", "restore_record_media").
    ClinicRestoreRecoveryRecord(QString operation, QString live, QList<ClinicRestoreOriginalFile> originals,
                                bool committed = false, std::optional<ClinicRestoreMediaBinding> media = std::nullopt);

    const QString& operation() const { return _operation; }
    const QString& live() const { return _live; }
    const QList<ClinicRestoreOriginalFile>& originals() const { return _originals; }
    bool committed() const { return _committed; }
    const std::optional<ClinicRestoreMediaBinding>& media() const { return _media; }

    ClinicRestoreRecoveryRecord withCommitted(bool committed) const;
    // Same operation, database, originals and media binding (the committed flag is not compared).
    bool sameRestoreAs(const ClinicRestoreRecoveryRecord& other) const;

    QByteArray payload() const;  // the canonical body
    // FormatError "restore_record_key" (empty key), "restore_record_size".
    QByteArray encode(QByteArrayView databaseKey) const;
    static ClinicRestoreRecoveryRecord decode(QByteArrayView bytes, QByteArrayView databaseKey,
                                              const QString& databasePath);
    // Reads a regular file (never through a link) of at most 8,192 bytes and decodes it;
    // FormatError "restore_record_file_type", "restore_record_size" and the decoder's codes.
    static ClinicRestoreRecoveryRecord read(const QString& file, QByteArrayView databaseKey,
                                            const QString& databasePath);
    // SHA-256 hex of the normalised, lower-cased absolute path; FormatError "restore_record_path".
    static QString pathDigest(const QString& databasePath);

private:
    QString _operation;
    QString _live;
    QList<ClinicRestoreOriginalFile> _originals;
    bool _committed = false;
    std::optional<ClinicRestoreMediaBinding> _media;
};
