#pragma once

#include "runtime/format_error.h"

// A backup archive whose passphrase opens its key package under a clinic fingerprint this clinic
// does not accept: another clinic's backup, told as such rather than as a wrong passphrase or
// damage. Carries "clinic_backup_v2_other_clinic"; logs name it as a FormatError.
class ClinicBackupOtherClinic : public FormatError {
public:
    ClinicBackupOtherClinic() : FormatError(QStringLiteral("clinic_backup_v2_other_clinic")) {}
};
