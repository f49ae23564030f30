#pragma once

#include "runtime/secure_buffer.h"
#include "services/backup/clinic_backup_v2_stream.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

class BackupRecordCipher;

// The full backup v2 archive: a header frame of 140 bytes ("HVBFUL02" + the key
// package), then one frame per sealed record, the complete record last. seal writes the
// frames to a sink as they are made; open reads and verifies a whole archive, handing
// every record but the complete one to the caller in order. Neither holds more than one
// frame and one record.
class ClinicBackupV2Artifact {
public:
    static const QByteArray kMagic;  // "HVBFUL02"
    static constexpr qsizetype kHeaderBytes = 140;

    struct Summary {
        QString artifactId;
        QString fingerprint;  // the one the archive was sealed or opened under
        int fileCount = 0;    // the database included
        qint64 contentBytes = 0;
        quint64 recordCount = 0;  // before the complete record
    };

    // An archive's keys made before its sealing begins: a fresh payload key and the key
    // package that wraps it under the passphrase (the Argon2id derivation, the slow part, so
    // a writer can run it beside other work). Used by one seal; the payload key is wiped when
    // the keys go.
    struct Keys {
        QString fingerprint;
        SecureBuffer payloadKey;
        QByteArray package;  // the key package's 132 bytes
    };
    // The key package's FormatErrors.
    static Keys prepareKeys(const QString& fingerprint, const QString& passphrase);

    static Summary seal(const QString& fingerprint, const QString& passphrase, BackupRecordCipher& cipher,
                        const ClinicBackupV2Stream::SourceList& sources, const ClinicBackupV2Stream::FrameSink& sink);
    // The same with keys prepared before; the payload key is cleared when sealing ends.
    static Summary seal(Keys keys, BackupRecordCipher& cipher, const ClinicBackupV2Stream::SourceList& sources,
                        const ClinicBackupV2Stream::FrameSink& sink);

    // fingerprints: the reader's clinic first, then its aliases; the one equal to the
    // package's bytes 8..39 is used (before any key is derived), else the first, which
    // then fails at the key package.
    static Summary open(const QStringList& fingerprints, const QString& passphrase, BackupRecordCipher& cipher,
                        ClinicBackupV2Frames::ChunkSource bytes, const ClinicBackupV2Stream::RecordHandler& onRecord);

    static bool hasHeader(QByteArrayView bytes);
};
