#pragma once

#include <QString>

// Where a listing of pending filing intents stands: the created_at and resource_id of the last
// intent handed out, and of the upper bound fixed when the listing began.
struct ClinicalMediaFilingIntentExportCursor {
    QString lastCreatedAt;
    QString lastResourceId;
    QString boundCreatedAt;
    QString boundResourceId;

    bool operator==(const ClinicalMediaFilingIntentExportCursor&) const = default;
};
