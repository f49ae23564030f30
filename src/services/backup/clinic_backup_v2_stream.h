#pragma once

#include "services/backup/clinic_backup_v2_files.h"
#include "services/backup/clinic_backup_v2_frames.h"
#include "services/backup/clinic_backup_v2_source.h"

#include <QByteArrayView>
#include <functional>
#include <optional>

class ClinicBackupV2Records;

// The chain layer of an archive: turns sources into records (fileStart, data pieces of
// at most 256 KiB, fileEnd), seals each under its ordinal and frames it, and closes the
// stream with the complete record (record count + SHA-256 over type, 4-byte length and
// payload of every earlier record). Reading checks the same chain, the record paths and
// the file sequence. What is in memory is bounded: the writer's ring of sixteen data records
// (their plaintexts and frames), the reader's current record and the next one.
class ClinicBackupV2Stream {
public:
    using FrameSink = std::function<void(QByteArrayView frame)>;
    using SourceList = std::function<std::optional<ClinicBackupV2Source>()>;
    using RecordHandler = std::function<void(const ClinicBackupV2Record& record, const ClinicBackupV2Files& files)>;

    explicit ClinicBackupV2Stream(ClinicBackupV2Records& records) : _records(records) {}

    // Returns the number of records before the complete record.
    quint64 sealFiles(const SourceList& sources, const FrameSink& sink);
    // Reads the record frames after the header; returns the finished checker.
    void openFiles(ClinicBackupV2Frames::Decoder& frames, ClinicBackupV2Files& files, const RecordHandler& onRecord);

private:
    ClinicBackupV2Records& _records;
};
