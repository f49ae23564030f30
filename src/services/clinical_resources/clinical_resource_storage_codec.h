#pragma once

#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/sync/sync_stored_row.h"

#include <QByteArray>
#include <functional>
#include <optional>

// Turns a stored row of clinical_resources back into its canonical envelope, decodes it and
// proves that the stored content hash still matches; moves rows and envelope maps to another
// tenant namespace; and renders the replay text that media filing compares.
class ClinicalResourceStorageCodec {
public:
    using RowDecoder = std::function<ClinicalResourceDecodeResult(const SyncStoredRow& row)>;

    static constexpr qsizetype MaxPayloadJson = 262'144;
    static constexpr qsizetype MaxReferenceIdsJson = 327'680;

    explicit ClinicalResourceStorageCodec(ClinicalResourceCodec codec) : _codec(std::move(codec)) {}

    // Never throws for a bad row: malformed "clinical_resource_storage_invalid" when the row
    // cannot be rebuilt, "row_envelope_mismatch" when content_hash disagrees, or the codec's code.
    ClinicalResourceDecodeResult decodeRow(const SyncStoredRow& row) const;
    // decodeRow bound to a copy of this codec.
    RowDecoder decoder() const;

    // A copy of an envelope-shaped map under another tenant (clinic scope moves its scope id
    // too); FormatError "clinical_resource_clinic_scope_invalid".
    static JsonObject rebindTenantFields(const JsonObject& map, const QString& tenantNamespace);
    // A copy of a stored row under another tenant: tenant_namespace, scope_id and content_hash
    // change, every other column is carried. FormatErrors as described for the storage codec.
    SyncStoredRow rebindTenantRow(const SyncStoredRow& row, const QString& tenantNamespace) const;
    // The sixteen-key comparison text of a decoded envelope (absent values as null).
    static QString renderGeneratedCommitReplayContent(const ClinicalResourceEnvelope& envelope);

    // The canonical envelope text (UTF-8) rebuilt from a row; FormatError with the storage codes.
    static QByteArray canonicalEnvelope(const SyncStoredRow& row);
    // The 23-column row of a decoded document (supported or unsupported): payload, extension
    // keys and reference ids as canonical JSON texts, content_hash of the whole document.
    static SyncStoredRow storageRow(const JsonObject& document, const std::optional<QString>& updatedAt = std::nullopt);

    const ClinicalResourceCodec& codec() const { return _codec; }

private:
    ClinicalResourceCodec _codec;
};
