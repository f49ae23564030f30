/*
 * Turns a stored row into a filing intent and checks that its parts agree with each other. fromRow
 * decodes the columns and then calls validate, which checks the plain fields, the path, the replay
 * JSON against those fields and last the fingerprint. rebindTenantNamespace rebuilds the replay
 * text and the fingerprint and validates again, whereas copyWith changes only fields that the
 * fingerprint does not cover and does not validate.
 */
#include "services/clinical_resources/clinical_media_filing_intent.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_canonical_json.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"
#include "utils/clinic_date_utils.h"
#include "utils/identifier_validators.h"

#include <QRegularExpression>

namespace {

using T = SqlValue::Type;

[[noreturn]] void fail(const QString& code) { throw FormatError(code); }
[[noreturn]] void failColumn(const QString& column)
{
    // The column name becomes part of the code: "resource_id" gives
    // "clinical_media_filing_resource_id_invalid".
    fail(QStringLiteral("clinical_media_filing_") + column + QStringLiteral("_invalid"));
}

const SqlValue& column(const SqlRow& row, const QString& name)
{
    // A column absent from the row is an error of its own, distinct from a null value, which the
    // optional columns accept.
    if (!row.contains(name))
        failColumn(name);
    return row.value(name);
}

QString nonEmptyText(const SqlRow& row, const QString& name)
{
    const SqlValue& v = column(row, name);
    // The stored type must be text; a number is refused, not converted.
    if (v.type() != T::Text || v.text().isEmpty())
        failColumn(name);
    return v.text();
}

std::int64_t integer(const SqlRow& row, const QString& name)
{
    const SqlValue& v = column(row, name);
    if (v.type() != T::Integer)
        failColumn(name);
    return v.integer();
}

// An ISO-8601 date-time that carries a zone designator ("Z" or an offset); one without a zone
// is refused.
std::optional<Instant> zonedTime(const QString& text)
{
    // The time part must come before the zone. Otherwise the "-01" that ends the plain date
    // "2024-05-01" would pass for an offset. "2024-05-01T10:00:00" is refused, while the same text
    // with "Z" or "+02:00" goes on to the parser.
    static const QRegularExpression zone(QStringLiteral("[Tt ]\\d.*(?:[Zz]|[+-]\\d\\d(?::?\\d\\d)?)$"));
    if (!zone.match(text).hasMatch())
        return std::nullopt;
    const auto parsed = ClinicDateUtils::parseIso8601(text);
    // The pattern only looks at the shape; the parser must also report a valid time in UTC.
    if (!parsed || !parsed->isValid() || !parsed->isUtc())
        return std::nullopt;
    return parsed->instant();
}

Instant requiredTime(const SqlRow& row, const QString& name)
{
    const auto time = zonedTime(nonEmptyText(row, name));
    if (!time)
        failColumn(name);
    return *time;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits; upper case is refused because digests are
// compared as text.
bool isSha256Hex(const QString& text) { return text.size() == 64 && ByteCodecs::isLowerHex(text); }

JsonObject decodeReplay(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    const JsonReader::Result read = JsonReader::read(utf8);
    // Malformed JSON keeps the reader's own error code; replay_invalid is for JSON that parses but
    // is not an object.
    if (!read)
        throw FormatError(QString::fromLatin1(read.errorCode()));
    if (!read.value.isObject())
        fail(QStringLiteral("clinical_media_filing_replay_invalid"));
    return read.value.toObject();
}

bool equalText(const JsonObject& object, const char* key, const QString& expected)
{
    // A value that is not a string gives no pointer and so counts as a mismatch, not as an error.
    const QString* text = object.value(QLatin1String(key)).stringPtr();
    return text && *text == expected;
}

}  // namespace

void ClinicalMediaFilingIntent::requireIdentifier(const QString& value, const QString& column)
{
    // Surrounding blanks are refused, not trimmed away, so the value stays exactly as stored. The
    // loop stops at the first code unit below 32 or equal to 127.
    bool ok = !value.isEmpty() && TextUtils::trim(value) == value && value.size() <= kMaxIdentifierUnits;
    for (qsizetype i = 0; ok && i < value.size(); ++i) {
        const char16_t c = value[i].unicode();
        ok = c >= 32 && c != 127;
    }
    if (!ok)
        failColumn(column);
}

QString ClinicalMediaFilingIntent::timestampText(Instant instant) { return instant.toIsoString(); }

ClinicalMediaFilingIntent ClinicalMediaFilingIntent::fromRow(const SqlRow& row)
{
    ClinicalMediaFilingIntent i;
    i.resourceId = nonEmptyText(row, QStringLiteral("resource_id"));
    i.tenantNamespace = nonEmptyText(row, QStringLiteral("tenant_namespace"));
    i.patientId = nonEmptyText(row, QStringLiteral("patient_id"));
    // A missing or empty column fails as media_kind_invalid, a text that names no known kind as
    // kind_invalid.
    const auto kind = ClinicalMediaFilingKinds::fromStorage(nonEmptyText(row, QStringLiteral("media_kind")));
    if (!kind)
        fail(QStringLiteral("clinical_media_filing_kind_invalid"));
    i.mediaKind = *kind;

    i.replayContentJson = nonEmptyText(row, QStringLiteral("replay_content_json"));
    i.finalPath = nonEmptyText(row, QStringLiteral("final_path"));
    i.plaintextSha256 = nonEmptyText(row, QStringLiteral("plaintext_sha256"));
    i.plaintextByteLength = integer(row, QStringLiteral("plaintext_byte_length"));
    i.identityFingerprint = nonEmptyText(row, QStringLiteral("identity_fingerprint"));
    i.intentGeneration = nonEmptyText(row, QStringLiteral("intent_generation"));
    i.journalRevision = integer(row, QStringLiteral("journal_revision"));

    // The four remote columns must be present in the row even when they hold nulls. A query that
    // leaves one out fails here, before the evidence is decoded.
    for (const char* name : {"remote_current_locator", "remote_google_issuer", "remote_google_subject",
                             "remote_google_binding_generation"})
        column(row, QLatin1String(name));
    i.remote = ClinicalMediaFilingRemoteEvidence::fromRow(row);

    const auto state = ClinicalMediaFilingStates::fromStorage(column(row, QStringLiteral("state")).toText());
    // toText may render a value that is not text, so the type is tested as well: only a text cell
    // can name a state.
    if (column(row, QStringLiteral("state")).type() != T::Text || !state)
        fail(QStringLiteral("clinical_media_filing_state_invalid"));
    i.state = *state;
    i.attemptCount = integer(row, QStringLiteral("attempt_count"));

    i.nextAttemptAt = requiredTime(row, QStringLiteral("next_attempt_at"));
    const SqlValue& last = column(row, QStringLiteral("last_attempt_at"));
    if (!last.isNull()) {
        // Null leaves the field empty, meaning no recorded attempt. Empty text, another type or a
        // time without a zone is an error and is not treated as null.
        const auto time = last.type() == T::Text && !last.text().isEmpty() ? zonedTime(last.text()) : std::nullopt;
        if (!time)
            failColumn(QStringLiteral("last_attempt_at"));
        i.lastAttemptAt = time;
    }
    const SqlValue& error = column(row, QStringLiteral("last_error_code"));
    if (!error.isNull()) {
        if (error.type() != T::Text || error.text().isEmpty())
            failColumn(QStringLiteral("last_error_code"));
        i.lastErrorCode = error.text();
    }
    i.createdAt = requiredTime(row, QStringLiteral("created_at"));
    i.updatedAt = requiredTime(row, QStringLiteral("updated_at"));
    // Runs last because it compares fields with each other and needs all of them filled in.
    i.validate();
    return i;
}

QString ClinicalMediaFilingIntent::mediaStorageKey() const
{
    const QString invalid = QStringLiteral("clinical_media_filing_path_invalid");
    // A name ending in ".partial", in whatever letter case, is refused, as is a backslash anywhere
    // in the path.
    if (finalPath.contains(u'\\') || finalPath.toLower().endsWith(QLatin1String(".partial")))
        fail(invalid);
    const auto identity = StoragePathManager::patientMediaIdentityFromPath(finalPath);
    // The path must belong to this intent's patient and to the folder of its media kind. The
    // patient id is put in canonical form for the comparison only; the field keeps its own
    // spelling.
    if (!identity || identity->patientId != PatientNumber::canonical(patientId)
        || identity->kind != ClinicalMediaFilingKinds::mediaFolder(mediaKind))
        fail(invalid);
    return identity->storageKey;
}

void ClinicalMediaFilingIntent::validate() const
{
    if (!IdentifierValidators::isCanonicalTenantNamespace(tenantNamespace))
        fail(QStringLiteral("clinical_media_filing_tenant_invalid"));
    requireIdentifier(resourceId, QStringLiteral("resource_id"));
    requireIdentifier(patientId, QStringLiteral("patient_id"));
    // A length of zero is refused too, so an intent cannot stand for an empty file.
    if (!isSha256Hex(plaintextSha256) || plaintextByteLength <= 0)
        fail(QStringLiteral("clinical_media_filing_content_invalid"));
    // Emptiness is tested first to give it its own code; requireIdentifier would report it as
    // intent_generation_invalid.
    if (intentGeneration.isEmpty())
        fail(QStringLiteral("clinical_media_filing_generation_missing"));
    requireIdentifier(intentGeneration, QStringLiteral("intent_generation"));
    // Instants are UTC by construction; only the counters can be out of range.
    if (journalRevision < 0 || attemptCount < 0)
        fail(QStringLiteral("clinical_media_filing_retry_invalid"));
    if (remote)
        remote->validate();
    // Called for its check alone; the returned key is dropped.
    mediaStorageKey();

    const JsonObject replay = decodeReplay(replayContentJson);
    // Encoding the decoded object must give back the stored text exactly, so a stray space is
    // enough to fail. The fingerprint hashes this text as a string, and one content must therefore
    // have one spelling.
    if (SyncCanonicalJson::encode(replay) != replayContentJson)
        fail(QStringLiteral("clinical_media_filing_replay_noncanonical"));
    const JsonValue& version = replay.value(QStringLiteral("schema_version"));
    // Points into replay, which has to stay alive until the comparison below is done. The chain
    // tests it for null before the first dereference.
    const JsonObject* payload = replay.value(QStringLiteral("payload")).objectPtr();
    // Each fact held both in a column and in the replay must be the same in both. With
    // plaintextByteLength 2048, the payload's byte count, under the key chosen by media kind, must
    // be the integer 2048; the string "2048" fails.
    const bool matches =
        equalText(replay, "id", resourceId) && equalText(replay, "tenant_namespace", tenantNamespace)
        && equalText(replay, "patient_id", patientId)
        && equalText(replay, "module_id", ClinicalMediaFilingKinds::moduleId(mediaKind))
        && equalText(replay, "schema_name", ClinicalMediaFilingKinds::schemaName(mediaKind))
        && equalText(replay, "event_kind", ClinicalMediaFilingKinds::eventKind(mediaKind)) && version.isInteger()
        && version.toInteger() == 1 && equalText(replay, "scope_type", QStringLiteral("patient"))
        && equalText(replay, "scope_id", patientId) && payload
        && equalText(*payload, "media_relative_reference", finalPath) && equalText(*payload, "sha256", plaintextSha256)
        && payload->value(ClinicalMediaFilingKinds::byteCountKey(mediaKind)).isInteger()
        && payload->value(ClinicalMediaFilingKinds::byteCountKey(mediaKind)).toInteger() == plaintextByteLength;
    if (!matches)
        fail(QStringLiteral("clinical_media_filing_replay_invalid"));

    // Recomputed from the eight identity fields, so a change to one of them without a new
    // fingerprint is caught here. State, attempts, revision and times are not covered and may
    // change freely.
    if (identityFingerprint
        != computeIdentityDigest(finalPath, mediaKind, patientId, plaintextByteLength, plaintextSha256,
                                 replayContentJson, resourceId, tenantNamespace))
        fail(QStringLiteral("clinical_media_filing_identity_invalid"));
}

// Seven of the eight arguments are text or numbers with no distinct type, so two swapped strings
// still compile and yield a wrong digest. Changing a key or the form of a value here makes the
// fingerprints already stored fail validate.
QString ClinicalMediaFilingIntent::computeIdentityDigest(const QString& finalPath, ClinicalMediaFilingKind kind,
                                                         const QString& patientId, std::int64_t byteLength,
                                                         const QString& plaintextSha256,
                                                         const QString& replayContentJson, const QString& resourceId,
                                                         const QString& tenantNamespace)
{
    return SyncCanonicalJson::sha256Hex(JsonObject{
        {QStringLiteral("resource_id"), resourceId},
        {QStringLiteral("tenant_namespace"), tenantNamespace},
        {QStringLiteral("patient_id"), patientId},
        {QStringLiteral("media_kind"), ClinicalMediaFilingKinds::storage(kind)},
        {QStringLiteral("replay_content_json"), replayContentJson},
        {QStringLiteral("final_path"), finalPath},
        {QStringLiteral("plaintext_sha256"), plaintextSha256},
        {QStringLiteral("plaintext_byte_length"), JsonValue(static_cast<long long>(byteLength))},
    });
}

JsonValue ClinicalMediaFilingIntent::persistedReplayContent() const
{
    return SyncCanonicalJson::snapshot(decodeReplay(replayContentJson));
}

JsonValue ClinicalMediaFilingIntent::persistedPayload() const
{
    // Decoded from the stored text on each call. For an intent that passed validate the payload is
    // an object, so the failure below concerns only one that was not validated.
    const JsonValue replay = persistedReplayContent();
    const JsonValue& payload = replay.toObject().value(QStringLiteral("payload"));
    if (!payload.isObject())
        fail(QStringLiteral("clinical_media_filing_payload_invalid"));
    return payload;
}

ClinicalMediaFilingIntent ClinicalMediaFilingIntent::rebindTenantNamespace(const QString& tenant) const
{
    ClinicalMediaFilingIntent out = *this;
    const JsonObject rebound =
        ClinicalResourceStorageCodec::rebindTenantFields(persistedReplayContent().toObject(), tenant);
    // The order matters: the digest covers both the tenant and the replay text, so both must be
    // new before it is computed. Revision, state and times are carried over unchanged.
    out.tenantNamespace = tenant;
    out.replayContentJson = SyncCanonicalJson::encode(rebound);
    out.identityFingerprint = computeIdentityDigest(out.finalPath, out.mediaKind, out.patientId,
                                                    out.plaintextByteLength, out.plaintextSha256,
                                                    out.replayContentJson, out.resourceId, tenant);
    // Refuses a tenant that is not canonical and a rewritten replay that no longer matches the
    // columns.
    out.validate();
    return out;
}

ClinicalMediaFilingIntent ClinicalMediaFilingIntent::copyWith(std::int64_t revision, Instant updated) const
{
    // The fingerprint stays valid because neither field is part of it: going from revision 4 to 5
    // needs no new digest. A negative revision is not noticed here, only by a later validate.
    ClinicalMediaFilingIntent out = *this;
    out.journalRevision = revision;
    out.updatedAt = updated;
    return out;
}
