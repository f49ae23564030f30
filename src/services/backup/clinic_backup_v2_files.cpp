/*
 * Runs a state machine over the records of one archive: a start opens a file, data records advance
 * its counters and, when reading, its hash, and an end must match them before the file counts as
 * completed. accept() and acceptData() share the same handlers, and whatever these throw leaves
 * the checker closed, so a caller cannot carry on past a refused record. finish() comes last and
 * alone reaches the finished state, since a complete record passed to accept() is refused.
 */
#include "services/backup/clinic_backup_v2_files.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_composite_backup_container_codec.h"

#include <QtEndian>

const QString ClinicBackupV2Files::kDatabasePath = QStringLiteral("database/clinic.hvdb");

ClinicBackupV2Files::ClinicBackupV2Files(Mode mode) : _mode(mode) {}
ClinicBackupV2Files::~ClinicBackupV2Files() = default;

QByteArray ClinicBackupV2Files::start(const QString& path, bool isDatabase)
{
    ClinicCompositeBackupContainerCodec::validatePath(path);
    const QByteArray utf8 = path.toUtf8();
    // The limit counts UTF-8 bytes, not characters: 600 two-byte letters make 1,200 bytes and are
    // refused.
    if (utf8.isEmpty() || utf8.size() > kMaximumPathBytes)
        throw FormatError(QStringLiteral("clinic_backup_v2_path_size"));
    QByteArray out;
    out.reserve(utf8.size() + 1);
    out.append(char(isDatabase ? 1 : 2));
    out.append(utf8);
    return out;
}

void ClinicBackupV2Files::fail(const char* code)
{
    _closed = true;
    throw FormatError(QString::fromLatin1(code));
}

void ClinicBackupV2Files::accept(const ClinicBackupV2Record& record)
{
    if (_closed || _finished)
        throw StateError(QStringLiteral("clinic_backup_v2_files_closed"));
    try {
        switch (record.type) {
        case ClinicBackupV2RecordType::fileStart:
            acceptStart(record);
            return;
        case ClinicBackupV2RecordType::data:
            acceptDataBytes(record.payload.view());
            return;
        case ClinicBackupV2RecordType::fileEnd:
            acceptEnd(record);
            return;
        case ClinicBackupV2RecordType::complete:
            break;
        }
        fail("clinic_backup_v2_unexpected_completion");
    } catch (...) {
        // fail() has closed the checker already, but the path codec throws on its own, so the
        // state is set here for those errors too.
        _closed = true;
        throw;
    }
}

void ClinicBackupV2Files::acceptStart(const ClinicBackupV2Record& record)
{
    const QByteArrayView p = record.payload.view();
    // The smallest payload is the flag and one path byte, the largest 1,025 bytes. An open file
    // must have its end accepted before another can start.
    if (_open || _completed >= kMaximumFiles || p.size() < 2 || p.size() > kMaximumPathBytes + 1
        || (p[0] != 1 && p[0] != 2))
        fail("clinic_backup_v2_file_start");
    const bool isDatabase = p[0] == 1;
    const QByteArrayView utf8 = p.sliced(1);
    const QString path = QString::fromUtf8(utf8);
    if (path.toUtf8() != utf8)  // strict UTF-8: invalid bytes would have become U+FFFD
        fail("clinic_backup_path_invalid");
    ClinicCompositeBackupContainerCodec::validatePath(path);
    const QString key = ClinicCompositeBackupContainerCodec::pathKey(path);
    if (_keys.contains(key))
        fail("clinic_backup_v2_duplicate_path");
    // No file can start while another is open, so _completed is zero exactly for the first file;
    // this forces the database into first place.
    if ((!isDatabase && _completed == 0) || (isDatabase && _databaseSeen))
        fail("clinic_backup_v2_database_count");
    _keys.insert(key);
    if (isDatabase)
        _databaseSeen = true;
    _open = true;
    _openPath = path;
    _openIsDatabase = isDatabase;
    // In writing mode _hash stays null, and the later steps test that pointer rather than the
    // mode.
    if (_mode == Mode::reading)
        _hash = std::make_unique<Sha256Stream>();
    _openRecords = 0;
    _openBytes = 0;
}

void ClinicBackupV2Files::acceptData(QByteArrayView payload)
{
    if (_closed || _finished)
        throw StateError(QStringLiteral("clinic_backup_v2_files_closed"));
    try {
        acceptDataBytes(payload);
    } catch (...) {
        _closed = true;
        throw;
    }
}

void ClinicBackupV2Files::acceptDataBytes(QByteArrayView payload)
{
    const qsizetype n = payload.size();
    // The size of n is tested before the sum, so _totalBytes + n stays near 2^40 and cannot
    // overflow.
    if (!_open || n == 0 || n > kMaximumPayloadBytes || _totalBytes + n > kMaximumContentBytes
        || _openRecords >= kMaximumDataRecords)
        fail("clinic_backup_v2_file_data");
    if (_hash)
        _hash->update(payload);
    ++_openRecords;
    _openBytes += n;
    _totalBytes += n;
}

void ClinicBackupV2Files::acceptEnd(const ClinicBackupV2Record& record)
{
    const QByteArrayView p = record.payload.view();
    // The payload is 8 bytes of record count, 8 of byte count and 32 of SHA-256, hence 48. An
    // empty file is accepted unless it is the database.
    if (!_open || p.size() != 48 || (_openIsDatabase && _openBytes == 0))
        fail("clinic_backup_v2_file_end");
    const quint64 records = qFromBigEndian<quint64>(p.data());
    const quint64 bytes = qFromBigEndian<quint64>(p.data() + 8);
    const bool digestOk = !_hash || SecureBuffer::constantTimeEquals(_hash->finish(), p.sliced(16, 32));
    if (records != _openRecords || bytes != quint64(_openBytes) || !digestOk)
        fail("clinic_backup_v2_file_digest");
    _open = false;
    _hash.reset();
    ++_completed;
}

void ClinicBackupV2Files::finish()
{
    if (_closed || _finished)
        throw StateError(QStringLiteral("clinic_backup_v2_files_closed"));
    // _databaseSeen is set when the database starts, so the other two tests are needed to show
    // that its end was accepted as well.
    if (!_databaseSeen || _completed == 0 || _open)
        fail("clinic_backup_v2_files_incomplete");
    _finished = true;
}
