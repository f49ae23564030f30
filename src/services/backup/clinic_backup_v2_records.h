#pragma once

#include "services/backup/clinic_backup_v2_record.h"

#include <QByteArray>
#include <QString>

#include <atomic>

class ProtocolV2ClinicCompositeBackupPayloadCodec;

// The record layer of one archive: seals a record plaintext (type byte + payload) into
// its envelope bound to "v2/<artifact>/records/<ordinal>", and opens it again.
class ClinicBackupV2Records {
public:
    static constexpr qsizetype kMaximumPayloadBytes = 262'144;
    static constexpr qsizetype kMaximumEnvelopeBytes = 524'288;

    // FormatError "clinic_backup_v2_context" unless fingerprint is 64 and artifactId 32
    // lower-case hexadecimal characters.
    ClinicBackupV2Records(ProtocolV2ClinicCompositeBackupPayloadCodec& codec, QString fingerprint, QString artifactId);

    // FormatError "clinic_backup_v2_record_size".
    QByteArray seal(quint64 ordinal, QByteArrayView payload, ClinicBackupV2RecordType type);
    // The record's whole frame (4-byte length, then the envelope), written into frame (emptied
    // first) without a copy of the envelope; plaintext is the type byte followed by the payload.
    // The same FormatErrors.
    void sealFramed(QByteArray& frame, quint64 ordinal, QByteArrayView plaintext);
    // FormatError "clinic_backup_v2_record_size"/"clinic_backup_v2_record_shape"; the
    // envelope's own failures are ClinicCompositeBackupAuthenticationException.
    ClinicBackupV2Record open(QByteArrayView envelope, quint64 ordinal);

    // How many envelopes open() has tried to decrypt (a reader's lane opens them off its thread).
    quint64 openedCount() const noexcept { return _opened.load(std::memory_order_relaxed); }

    const QString& fingerprint() const noexcept { return _fingerprint; }
    const QString& artifactId() const noexcept { return _artifactId; }

private:
    ProtocolV2ClinicCompositeBackupPayloadCodec& _codec;
    QString _fingerprint;
    QString _artifactId;
    std::atomic<quint64> _opened{0};
};
