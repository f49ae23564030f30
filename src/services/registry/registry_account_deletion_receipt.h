#pragma once

#include <QString>

// The registry took an account-deletion request: its case id (a lower-case UUID).
struct RegistryAccountDeletionReceipt {
    QString caseId;
};
