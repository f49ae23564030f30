#pragma once

#include "services/backup/clinic_backup_v2_record.h"

#include <QByteArray>
#include "services/security/sha256_stream.h"
#include <QSet>
#include <QString>
#include <memory>

// The file-sequence rules of a full backup archive, applied alike by the writer and the
// reader: one fileStart, its data records, one fileEnd per file; the database first and
// exactly once; no two paths with the same key; the limits on files, records and bytes.
// Any failure closes the checker for good ("clinic_backup_v2_files_closed").
// The writer's checker (Mode::writing) keeps every rule but does not hash the data again: the
// fileEnd it is given carries the digest the writer took of the same bytes.
class ClinicBackupV2Files {
public:
    enum class Mode { reading, writing };
    static constexpr int kMaximumFiles = 100'000;
    static constexpr qint64 kMaximumContentBytes = qint64(1) << 40;
    static constexpr quint64 kMaximumDataRecords = 4'294'967'295ULL;
    static constexpr qsizetype kMaximumPayloadBytes = 262'144;
    static constexpr qsizetype kMaximumPathBytes = 1'024;
    static const QString kDatabasePath;  // "database/clinic.hvdb"

    explicit ClinicBackupV2Files(Mode mode = Mode::reading);
    ~ClinicBackupV2Files();

    // A fileStart payload: flag byte (1 database, 2 other) then the UTF-8 path.
    // FormatError "clinic_backup_path_invalid"/"clinic_backup_reserved_path"/
    // "clinic_backup_v2_path_size".
    static QByteArray start(const QString& path, bool isDatabase);
    void accept(const ClinicBackupV2Record& record);
    // A data record given by its payload alone (the writer's records, which it has not built).
    void acceptData(QByteArrayView payload);
    void finish();

    int completedFiles() const noexcept { return _completed; }
    qint64 totalBytes() const noexcept { return _totalBytes; }
    bool isFinished() const noexcept { return _finished; }
    // The file that is open (the last fileStart's path), for the reader's callback.
    const QString& openPath() const noexcept { return _openPath; }
    bool openIsDatabase() const noexcept { return _openIsDatabase; }

private:
    [[noreturn]] void fail(const char* code);
    void acceptStart(const ClinicBackupV2Record& record);
    void acceptDataBytes(QByteArrayView payload);
    void acceptEnd(const ClinicBackupV2Record& record);

    Mode _mode;
    QSet<QString> _keys;
    bool _open = false;
    QString _openPath;
    bool _openIsDatabase = false;
    std::unique_ptr<Sha256Stream> _hash;
    quint64 _openRecords = 0;
    qint64 _openBytes = 0;
    bool _databaseSeen = false;
    qint64 _totalBytes = 0;
    int _completed = 0;
    bool _closed = false;
    bool _finished = false;
};
