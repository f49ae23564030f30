#pragma once

#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"
#include "services/clinical_resources/clinical_media_filing_intent.h"

#include <optional>

// Whether an exported intent's file bytes were read and match its length and SHA-256 is a
// ClinicalMediaFilingIntentExportByteState of the lifecycle vocabulary (exact, invalid, unavailable).

// One pending filing intent as the plain export writes it: the intent, its replay payload, how
// it compares with its clinical resource (none when the comparison failed), the state of its
// bytes and, only when they are exact, the plaintext bytes, which the entry owns and wipes.
class ClinicalMediaFilingIntentExportEntry {
public:
    ClinicalMediaFilingIntentExportEntry(ClinicalMediaFilingIntent intent, JsonValue payload,
                                         std::optional<ClinicalMediaMetadataState> metadataState,
                                         ClinicalMediaFilingIntentExportByteState byteState,
                                         std::optional<SecureBuffer> bytes);
    ClinicalMediaFilingIntentExportEntry(ClinicalMediaFilingIntentExportEntry&&) noexcept = default;
    ClinicalMediaFilingIntentExportEntry& operator=(ClinicalMediaFilingIntentExportEntry&&) noexcept = default;

    const ClinicalMediaFilingIntent& intent() const { return _intent; }
    const JsonValue& payload() const { return _payload; }
    const std::optional<ClinicalMediaMetadataState>& metadataState() const { return _metadata; }
    ClinicalMediaFilingIntentExportByteState byteState() const { return _byteState; }
    const SecureBuffer* bytes() const { return _bytes ? &*_bytes : nullptr; }

    // Zero-fills the bytes and drops them.
    void wipeBytes();
    // The export line's members (the written line carries them in canonical order).
    JsonObject toJson() const;
    static QString byteStateName(ClinicalMediaFilingIntentExportByteState state);

private:
    ClinicalMediaFilingIntent _intent;
    JsonValue _payload;
    std::optional<ClinicalMediaMetadataState> _metadata;
    ClinicalMediaFilingIntentExportByteState _byteState;
    std::optional<SecureBuffer> _bytes;
};
