/*
 * Holds one exported intent with the outcome of its checks and renders it as a JSON object. The
 * constructor keeps bytes only in the exact state, wipeBytes discards them, and toJson reads just
 * the other members, so its result is the same before and after the wipe.
 */
#include "services/clinical_resources/clinical_media_filing_intent_export_entry.h"

ClinicalMediaFilingIntentExportEntry::ClinicalMediaFilingIntentExportEntry(
    ClinicalMediaFilingIntent intent, JsonValue payload, std::optional<ClinicalMediaMetadataState> metadataState,
    ClinicalMediaFilingIntentExportByteState byteState, std::optional<SecureBuffer> bytes)
    : _intent(std::move(intent)), _payload(std::move(payload)), _metadata(metadataState), _byteState(byteState),
      _bytes(byteState == ClinicalMediaFilingIntentExportByteState::exact ? std::move(bytes) : std::nullopt)
{
}

void ClinicalMediaFilingIntentExportEntry::wipeBytes()
{
    // Clears the buffer's content before releasing it. A second call finds no buffer and does
    // nothing, and the byte state stays as it was, so a wiped entry can still report "exact".
    if (_bytes)
        _bytes->clear();
    _bytes.reset();
}

QString ClinicalMediaFilingIntentExportEntry::byteStateName(ClinicalMediaFilingIntentExportByteState state)
{
    switch (state) {
    case ClinicalMediaFilingIntentExportByteState::exact: return QStringLiteral("exact");
    case ClinicalMediaFilingIntentExportByteState::invalid: return QStringLiteral("invalid");
    // Shares the final return with values outside the enumeration. With no default label,
    // compilers that warn about incomplete switches can point out a newly added state.
    case ClinicalMediaFilingIntentExportByteState::unavailable: break;
    }
    return QStringLiteral("unavailable");
}

JsonObject ClinicalMediaFilingIntentExportEntry::toJson() const
{
    // The fingerprint, the remote evidence and the raw replay text are left out; of the replay
    // only the payload is written, further down. The casts settle on one integer type, since
    // std::int64_t is long on some platforms and long long on others.
    JsonObject line{
        {QStringLiteral("resource_id"), _intent.resourceId},
        {QStringLiteral("tenant_namespace"), _intent.tenantNamespace},
        {QStringLiteral("patient_id"), _intent.patientId},
        {QStringLiteral("media_kind"), ClinicalMediaFilingKinds::storage(_intent.mediaKind)},
        {QStringLiteral("state"), ClinicalMediaFilingStates::storage(_intent.state)},
        {QStringLiteral("final_path"), _intent.finalPath},
        {QStringLiteral("plaintext_sha256"), _intent.plaintextSha256},
        {QStringLiteral("plaintext_byte_length"), JsonValue(static_cast<long long>(_intent.plaintextByteLength))},
        {QStringLiteral("intent_generation"), _intent.intentGeneration},
        {QStringLiteral("journal_revision"), JsonValue(static_cast<long long>(_intent.journalRevision))},
        {QStringLiteral("attempt_count"), JsonValue(static_cast<long long>(_intent.attemptCount))},
        {QStringLiteral("next_attempt_at"), ClinicalMediaFilingIntent::timestampText(_intent.nextAttemptAt)},
    };
    // This key is absent when there is no error, whereas metadata_state below is always written,
    // with "unavailable" standing in for a comparison that failed.
    if (_intent.lastErrorCode)
        line.insert(QStringLiteral("last_error_code"), *_intent.lastErrorCode);
    line.insert(QStringLiteral("metadata_state"),
                _metadata ? ClinicalMediaFilingStates::metadataName(*_metadata) : QStringLiteral("unavailable"));
    line.insert(QStringLiteral("byte_state"), byteStateName(_byteState));
    line.insert(QStringLiteral("payload"), _payload);
    return line;
}
