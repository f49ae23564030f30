#pragma once

#include "runtime/json_value.h"
#include "services/dental/specialty/screening_batch_codec.h"
#include "services/dental/specialty/specialty_payload_result.h"

#include <QString>
#include <optional>

// What an entry event of a screening batch says, as far as its admission reads it.
struct ScreeningEntryEventPayload {
    QString batchId;
    QString entryId;
    ScreeningEntryState state = ScreeningEntryState::matched;
    std::optional<QString> auditedReason;
};

using ScreeningEntryEventPayloadResult = SpecialtyPayloadResult<ScreeningEntryEventPayload>;

// The strict reader of "dental.screening_entry_event.v1" payloads: an entry of a batch set to
// matched (with both consents given), declined or discarded (with neither), at a canonical
// timestamp; never a name. Codes begin "screening_entry_" (and the batch's
// "screening_batch_display_name_forbidden"); never throws for JSON input.
class ScreeningEntryEventCodec {
public:
    ScreeningEntryEventCodec() = delete;

    static ScreeningEntryEventPayloadResult decode(const JsonValue& payload);
};
