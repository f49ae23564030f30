#pragma once

#include "services/clinical_resources/clinical_media_filing_intent.h"
#include "services/clinical_resources/clinical_media_filing_intent_export_cursor.h"

#include <QList>
#include <optional>

// One page of pending filing intents, in created_at then resource_id order.
struct ClinicalMediaFilingIntentExportPage {
    QList<ClinicalMediaFilingIntent> intents;
    std::optional<ClinicalMediaFilingIntentExportCursor> next;
    bool complete = false;
};
