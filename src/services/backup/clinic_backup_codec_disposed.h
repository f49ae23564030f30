#pragma once

#include "runtime/state_error.h"

// The backup payload codec was used after it was disposed (its keys wiped); carries
// "clinic_backup_authenticated_codec_disposed". Its seal and open pass it on as it is, where any
// other failure becomes their own authentication failure.
class ClinicBackupCodecDisposed : public StateError {
public:
    ClinicBackupCodecDisposed() : StateError(QStringLiteral("clinic_backup_authenticated_codec_disposed")) {}
};
