#pragma once

#include "runtime/secure_buffer.h"

#include <cstdint>

enum class ClinicBackupV2RecordType : std::uint8_t { fileStart = 1, data = 2, fileEnd = 3, complete = 4 };

// One record of a full backup archive: its type and payload. The payload lives in a
// SecureBuffer, so dispose() (and destruction) overwrite it with zeros.
struct ClinicBackupV2Record {
    ClinicBackupV2RecordType type = ClinicBackupV2RecordType::data;
    SecureBuffer payload;

    void dispose() { payload.clear(); }
};
