#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_media_filing_kind.h"
#include "services/clinical_resources/clinical_media_filing_remote_evidence.h"
#include "services/clinical_resources/clinical_media_filing_state.h"

#include <QString>
#include <cstdint>
#include <optional>

class SqlRow;

// The durable record of one dental media file being filed as a clinical resource: one row of
// clinical_media_filing_intents, one field per column in the column order. Immutable; every
// read goes through fromRow, which decodes strictly and validates. Failures are FormatErrors
// whose message is a "clinical_media_filing_..." code.
struct ClinicalMediaFilingIntent {
    static constexpr qsizetype kMaxIdentifierUnits = 4096;

    QString resourceId;
    QString tenantNamespace;
    QString patientId;
    ClinicalMediaFilingKind mediaKind = ClinicalMediaFilingKind::dentalImage;
    QString replayContentJson;
    QString finalPath;
    QString plaintextSha256;
    std::int64_t plaintextByteLength = 0;
    QString identityFingerprint;
    QString intentGeneration;
    std::int64_t journalRevision = 0;
    std::optional<ClinicalMediaFilingRemoteEvidence> remote;
    ClinicalMediaFilingState state = ClinicalMediaFilingState::prepared;
    std::int64_t attemptCount = 0;
    Instant nextAttemptAt;
    std::optional<Instant> lastAttemptAt;
    std::optional<QString> lastErrorCode;
    Instant createdAt;
    Instant updatedAt;

    // Decodes a row (every column of the table) column by column, then validates it.
    static ClinicalMediaFilingIntent fromRow(const SqlRow& row);
    // The checks of the intent, in order; the first failure decides the code.
    void validate() const;
    // The media storage key of the final path (the path rule); "clinical_media_filing_path_invalid".
    QString mediaStorageKey() const;
    // Lower-case hex SHA-256 of the canonical JSON of the identity object.
    static QString computeIdentityDigest(const QString& finalPath, ClinicalMediaFilingKind kind,
                                         const QString& patientId, std::int64_t byteLength,
                                         const QString& plaintextSha256, const QString& replayContentJson,
                                         const QString& resourceId, const QString& tenantNamespace);
    // The intent under another tenant: replay content tenant fields rewritten, re-encoded and
    // fingerprinted again; validated.
    ClinicalMediaFilingIntent rebindTenantNamespace(const QString& tenantNamespace) const;
    // A copy with a new journal revision and update time, all else kept.
    ClinicalMediaFilingIntent copyWith(std::int64_t journalRevision, Instant updatedAt) const;
    // The replay object as a canonical snapshot; its payload member
    // ("clinical_media_filing_payload_invalid" when that is not an object).
    JsonValue persistedReplayContent() const;
    JsonValue persistedPayload() const;

    // Non-empty, its own trim, at most 4,096 UTF-16 units, no control character; else
    // FormatError "clinical_media_filing_" + column + "_invalid".
    static void requireIdentifier(const QString& value, const QString& column);
    // The UTC ISO-8601 text this table stores.
    static QString timestampText(Instant instant);
};
