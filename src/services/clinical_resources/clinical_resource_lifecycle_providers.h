#pragma once

#include "services/sync/sync_apply_policy.h"
#include "services/sync/sync_apply_result.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class ClinicalResourceDecodeResult;
class Database;
class SyncEventRecord;

// The shapes of the providers that lifecycle handlers hand to the code consuming them. A
// provider is held in a std::any; a consumer takes out the shape its capability defines.

// A resource validator: a rejection code, or nothing when the resource is admitted.
using ClinicalResourceValidator = std::function<std::optional<QString>(const ClinicalResourceDecodeResult&)>;
// Whether the media file at a relative path is to be sealed.
using ClinicalMediaSealTest = std::function<bool(const QString& relativePath)>;
// A size bound (bytes).
using ClinicalBoundsProvider = std::function<std::int64_t()>;

// The step an apply ends with inside its transaction, when the caller has one.
using ClinicalCanonicalTerminalWrite = std::function<void(Database& tx)>;
// The inbound apply engine, as a canonical writer reaches it.
using ClinicalCanonicalApply =
    std::function<SyncApplyResult(const SyncEventRecord& record, SyncApplyPolicy policy,
                                  const ClinicalCanonicalTerminalWrite& terminalWrite)>;
// The canonical writer of one entity type: checks the record's entity type and forwards it to
// the engine (ArgumentError "canonical_writer_entity_type_mismatch" for another type).
using ClinicalCanonicalWriter =
    std::function<SyncApplyResult(const ClinicalCanonicalApply& engine, const SyncEventRecord& record,
                                  SyncApplyPolicy policy, const ClinicalCanonicalTerminalWrite& terminalWrite)>;
