#pragma once

#include "runtime/json_value.h"
#include "services/dental/specialty/specialty_payload_result.h"
#include "services/dental/specialty/specialty_value.h"

#include <QList>
#include <QString>
#include <optional>

enum class ScreeningEntryState { staged, matched, declined, discarded };
HALVYRA_SPECIALTY_TOKENS(ScreeningEntryState, "staged", "matched", "declined", "discarded");

// One screened child of a batch, without a name.
struct ScreeningBatchEntry {
    QString entryId;
    ScreeningEntryState state = ScreeningEntryState::staged;
    int ageYears = 0;
    bool decayedTeethSeen = false;
};

struct ScreeningBatchPayload {
    QString site;
    QString screenedOn;  // YYYY-MM-DD
    QList<ScreeningBatchEntry> entries;
};

using ScreeningBatchPayloadResult = SpecialtyPayloadResult<ScreeningBatchPayload>;

// The strict reader of "dental.screening_batch.v1" payloads: a site, a day and 1 to 128
// anonymous entries with distinct ids. A "display_name" anywhere in it is refused. Codes begin
// "screening_batch_"; never throws for JSON input.
class ScreeningBatchCodec {
public:
    static constexpr qsizetype MaxEntries = 128;

    ScreeningBatchCodec() = delete;

    static ScreeningBatchPayloadResult decode(const JsonValue& payload);
    // One element of "entries".
    static SpecialtyPayloadResult<ScreeningBatchEntry> decodeEntry(const JsonValue& element);
};
