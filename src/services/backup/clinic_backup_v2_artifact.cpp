/*
 * Seals a sequence of file sources into one framed archive and opens such an archive again. Both
 * directions build the same chain: a key package yields the payload key, the key feeds a codec,
 * the codec feeds the record layer, and a stream drives that layer frame by frame. The artifact id
 * and fingerprint from the package go into the record layer on both sides, so the header must be
 * written first and read first.
 */
#include "services/backup/clinic_backup_v2_artifact.h"

#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "services/backup/clinic_backup_other_clinic.h"
#include "services/backup/clinic_backup_v2_records.h"
#include "services/backup/clinic_composite_backup_key_package.h"
#include "services/backup/protocol_v2_clinic_composite_backup_payload_codec.h"

#include <QtEndian>

// hasHeader's sliced(4, 8) and kHeaderBytes (8 + 132 = 140) both rely on this being eight bytes
// long.
const QByteArray ClinicBackupV2Artifact::kMagic = QByteArrayLiteral("HVBFUL02");

bool ClinicBackupV2Artifact::hasHeader(QByteArrayView bytes)
{
    // A frame starts with its length as four big-endian bytes, so an archive begins 00 00 00 8C
    // (140) and then the magic. The size test comes first because the two reads after it need 4 +
    // 8 = 12 bytes.
    return bytes.size() >= 12 && qFromBigEndian<quint32>(bytes.data()) == quint32(kHeaderBytes)
        && bytes.sliced(4, 8) == QByteArrayView(kMagic);
}

ClinicBackupV2Artifact::Keys ClinicBackupV2Artifact::prepareKeys(const QString& fingerprint, const QString& passphrase)
{
    Keys keys;
    keys.fingerprint = fingerprint;
    keys.payloadKey = SecureRandom::secretBytes(32);
    keys.package = ClinicCompositeBackupKeyPackage::create(fingerprint, keys.payloadKey.view(), passphrase).encode();
    return keys;
}

ClinicBackupV2Artifact::Summary ClinicBackupV2Artifact::seal(const QString& fingerprint, const QString& passphrase,
                                                             BackupRecordCipher& cipher,
                                                             const ClinicBackupV2Stream::SourceList& sources,
                                                             const ClinicBackupV2Stream::FrameSink& sink)
{
    return seal(prepareKeys(fingerprint, passphrase), cipher, sources, sink);
}

ClinicBackupV2Artifact::Summary ClinicBackupV2Artifact::seal(Keys keys, BackupRecordCipher& cipher,
                                                             const ClinicBackupV2Stream::SourceList& sources,
                                                             const ClinicBackupV2Stream::FrameSink& sink)
{
    const QString fingerprint = keys.fingerprint;
    // Parsed back from its encoded form to obtain the artifact id that the records and the summary
    // carry.
    const ClinicCompositeBackupKeyPackage package = ClinicCompositeBackupKeyPackage::parse(keys.package);
    ProtocolV2ClinicCompositeBackupPayloadCodec codec(keys.payloadKey.view(), cipher);
    // Cleared once the codec is built and before any frame goes out; nothing below may read
    // keys.payloadKey.
    keys.payloadKey.clear();
    sink(ClinicBackupV2Frames::encode(kMagic + keys.package));
    ClinicBackupV2Records records(codec, fingerprint, package.artifactId());
    ClinicBackupV2Stream stream(records);
    // The checker inside sealFiles counts the files; recount them here for the summary.
    int files = 0;
    qint64 bytes = 0;
    const quint64 count = stream.sealFiles(
        [&]() -> std::optional<ClinicBackupV2Source> {
            std::optional<ClinicBackupV2Source> next = sources();
            if (!next)
                return std::nullopt;
            ++files;
            auto open = std::move(next->openContent);
            // The wrapper counts bytes as the stream pulls them, so content is never read ahead:
            // chunks of 4096 and 100 bytes add 4196. The opener is captured by value because it
            // outlives this call, while the total is captured by reference because it outlives
            // sealFiles.
            next->openContent = [open, &bytes]() -> ClinicBackupV2Source::ChunkSource {
                ClinicBackupV2Source::ChunkSource inner = open();
                return [inner, &bytes]() -> std::optional<QByteArray> {
                    std::optional<QByteArray> chunk = inner();
                    if (chunk)
                        bytes += chunk->size();
                    return chunk;
                };
            };
            return next;
        },
        sink);
    codec.dispose();
    return Summary{package.artifactId(), fingerprint, files, bytes, count};
}

ClinicBackupV2Artifact::Summary ClinicBackupV2Artifact::open(const QStringList& fingerprints,
                                                             const QString& passphrase, BackupRecordCipher& cipher,
                                                             ClinicBackupV2Frames::ChunkSource bytes,
                                                             const ClinicBackupV2Stream::RecordHandler& onRecord)
{
    ClinicBackupV2Frames::Decoder frames(std::move(bytes));
    std::optional<QByteArray> header = frames.next();
    if (!header)
        throw FormatError(QStringLiteral("clinic_backup_v2_missing_header"));
    // Checked before the magic is cut off, so that exactly 132 bytes reach the package parser.
    if (header->size() != kHeaderBytes)
        throw FormatError(QStringLiteral("clinic_backup_v2_header_size"));
    if (!header->startsWith(kMagic))
        throw FormatError(QStringLiteral("clinic_backup_v2_header_version"));
    const ClinicCompositeBackupKeyPackage package =
        ClinicCompositeBackupKeyPackage::parse(QByteArrayView(*header).sliced(kMagic.size()));
    if (fingerprints.isEmpty())
        throw FormatError(QStringLiteral("clinic_backup_key_context"));
    for (const QString& candidate : fingerprints)
        ClinicCompositeBackupKeyPackage::hex(candidate, 32);  // malformed text fails as a context fault
    const QString packaged = package.fingerprint();
    // The fingerprint stands in the clear in the package. One this clinic does not accept is
    // another clinic's only when the passphrase opens the package under it (a damaged byte there
    // fails as any damage does): then the archive is told as such.
    if (!fingerprints.contains(packaged)) {
        (void)package.open(package.artifactId(), packaged, passphrase);
        // Reached only when the package opened under its own fingerprint; if that throws, its
        // error leaves instead. The unwrapped key is dropped and no record is read.
        throw ClinicBackupOtherClinic();
    }
    const QString fingerprint = packaged;
    SecureBuffer payloadKey = package.open(package.artifactId(), fingerprint, passphrase);
    ProtocolV2ClinicCompositeBackupPayloadCodec codec(payloadKey.view(), cipher);
    payloadKey.clear();
    ClinicBackupV2Records records(codec, fingerprint, package.artifactId());
    ClinicBackupV2Stream stream(records);
    ClinicBackupV2Files files;
    quint64 count = 0;
    // The handler runs while later frames are still unread, so a caller must treat what it
    // received as provisional until open returns. An exception from the handler or the stream
    // means no Summary.
    stream.openFiles(frames, files, [&](const ClinicBackupV2Record& record, const ClinicBackupV2Files& state) {
        ++count;
        onRecord(record, state);
    });
    codec.dispose();
    return Summary{package.artifactId(), fingerprint, files.completedFiles(), files.totalBytes(), count};
}
