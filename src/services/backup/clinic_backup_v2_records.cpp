/*
 * Seals single records into envelopes and opens them again, with the type byte in front of the
 * payload inside the encrypted plaintext. Fingerprint, artifact and ordinal go into every codec
 * call, so a record has to be opened with the same three values it was sealed with. seal() returns
 * a bare envelope, while sealFramed() builds the length prefix and envelope in one buffer.
 */
#include "services/backup/clinic_backup_v2_records.h"

#include "runtime/format_error.h"
#include "services/backup/clinic_composite_backup_container_codec.h"
#include "services/backup/protocol_v2_clinic_composite_backup_payload_codec.h"

#include <QtEndian>

namespace {
// Upper-case digits are refused too, so one value has one spelling in the record paths.
bool lowerHex(const QString& s, qsizetype length)
{
    if (s.size() != length)
        return false;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}
}  // namespace

// The codec is held by reference and must outlive this object.
ClinicBackupV2Records::ClinicBackupV2Records(ProtocolV2ClinicCompositeBackupPayloadCodec& codec, QString fingerprint,
                                             QString artifactId)
    : _codec(codec), _fingerprint(std::move(fingerprint)), _artifactId(std::move(artifactId))
{
    if (!lowerHex(_fingerprint, 64) || !lowerHex(_artifactId, 32))
        throw FormatError(QStringLiteral("clinic_backup_v2_context"));
}

QByteArray ClinicBackupV2Records::seal(quint64 ordinal, QByteArrayView payload, ClinicBackupV2RecordType type)
{
    if (payload.size() > kMaximumPayloadBytes)
        throw FormatError(QStringLiteral("clinic_backup_v2_record_size"));
    SecureBuffer plaintext(size_t(payload.size()) + 1);
    plaintext.data()[0] = std::uint8_t(type);
    if (!payload.isEmpty())
        memcpy(plaintext.data() + 1, payload.data(), size_t(payload.size()));
    QByteArray envelope =
        _codec.seal(_fingerprint, ClinicCompositeBackupContainerCodec::recordPath(_artifactId, ordinal), plaintext.view());
    if (envelope.size() > kMaximumEnvelopeBytes)
        throw FormatError(QStringLiteral("clinic_backup_v2_record_size"));
    return envelope;
}

void ClinicBackupV2Records::sealFramed(QByteArray& frame, quint64 ordinal, QByteArrayView plaintext)
{
    // The byte is a char, which may be signed: a value above 127 then reads as negative and fails
    // the lower bound, otherwise it fails the upper one.
    if (plaintext.isEmpty() || plaintext.size() > kMaximumPayloadBytes + 1 || plaintext[0] < 1 || plaintext[0] > 4)
        throw FormatError(QStringLiteral("clinic_backup_v2_record_size"));
    // Four bytes are kept free because the envelope's size is known only after sealing. The prefix
    // is written last through a fresh data() pointer, since appending may have moved the buffer.
    frame.resize(4);
    const qsizetype size = _codec.sealAppending(
        frame, _fingerprint, ClinicCompositeBackupContainerCodec::recordPath(_artifactId, ordinal), plaintext);
    if (size > kMaximumEnvelopeBytes) {
        frame.clear();
        throw FormatError(QStringLiteral("clinic_backup_v2_record_size"));
    }
    qToBigEndian<quint32>(quint32(size), frame.data());
}

ClinicBackupV2Record ClinicBackupV2Records::open(QByteArrayView envelope, quint64 ordinal)
{
    if (envelope.isEmpty() || envelope.size() > kMaximumEnvelopeBytes)
        throw FormatError(QStringLiteral("clinic_backup_v2_record_size"));
    // Counted before decryption, so failed attempts are included. Relaxed order is enough for a
    // plain counter that guards no other data.
    _opened.fetch_add(1, std::memory_order_relaxed);
    SecureBuffer plain =
        _codec.open(_fingerprint, ClinicCompositeBackupContainerCodec::recordPath(_artifactId, ordinal), envelope);
    // The type byte is checked before the cast, so the enum holds one of its four values. A
    // plaintext of one byte is valid and gives an empty payload.
    if (plain.isEmpty() || qsizetype(plain.size()) > kMaximumPayloadBytes + 1 || plain.data()[0] < 1
        || plain.data()[0] > 4)
        throw FormatError(QStringLiteral("clinic_backup_v2_record_shape"));
    ClinicBackupV2Record record;
    record.type = ClinicBackupV2RecordType(plain.data()[0]);
    record.payload = SecureBuffer(plain.view().sliced(1));
    return record;
}
