/*
 * Converts clinical resources between database rows and canonical JSON envelopes. Reading rebuilds
 * the envelope from the columns, decodes it and compares its hash with the stored content_hash;
 * writing splits a document into columns and computes that hash. Moving a row to another tenant
 * uses the read path first, then validates the changed envelope and hashes it again, because the
 * tenant is part of the hashed content. Helpers report bad columns as FormatError codes, which
 * decodeRow turns into a malformed result.
 */
#include "services/clinical_resources/clinical_resource_storage_codec.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "services/sync/sync_canonical_json.h"

namespace {

[[noreturn]] void fail(const char* code) { throw FormatError(QString::fromLatin1(code)); }

// Absent, NULL and non-text columns all fail with the same code; an empty text passes here.
const QString& requiredString(const SyncStoredRow& row, const QString& column)
{
    const QString* text = ClinicalResourceRow::text(row, column);
    if (!text)
        fail("clinical_resource_storage_column_invalid");
    return *text;
}

// A column that must be NULL or text; nullptr for NULL (or absent).
const QString* optionalString(const SyncStoredRow& row, const QString& column)
{
    const SyncStoredValue& v = row.value(column);
    if (v.isNull())
        return nullptr;
    const QString* text = v.json().stringPtr();
    if (!text)
        fail("clinical_resource_storage_column_invalid");
    return text;
}

// The limit is in UTF-8 bytes. A text never has more UTF-16 units than UTF-8 bytes, so size()
// alone can reject a huge text before the bytes are counted; "é" is one unit but two bytes, so the
// second test is still needed.
JsonValue boundedJson(const QString& text, qsizetype limit, const char* invalidCode)
{
    if (text.size() > limit || TextUtils::utf8Length(text) > limit)
        fail("clinical_resource_storage_json_oversized");
    const JsonReader::Result read = JsonReader::read(text.toUtf8());
    if (!read.ok())
        fail(invalidCode);
    return read.value;
}

JsonObject canonicalMap(const QString& text)
{
    const JsonValue value = boundedJson(text, ClinicalResourceStorageCodec::MaxPayloadJson,
                                        "clinical_resource_storage_payload_invalid");
    if (!value.isObject())
        fail("clinical_resource_storage_payload_invalid");
    // The envelope hash is taken from the parsed payload, so it would not notice a differently
    // spelled text with the same meaning. Comparing with the re-encoded value makes the stored
    // text itself the only accepted spelling.
    if (SyncCanonicalJson::encode(value) != text)
        fail("clinical_resource_storage_payload_noncanonical");
    return value.toObject();
}

// An empty list is refused: a row without references holds NULL in the column, so that state has
// one form only.
JsonArray canonicalIdentifierList(const QString& text)
{
    const JsonValue value = boundedJson(text, ClinicalResourceStorageCodec::MaxReferenceIdsJson,
                                        "clinical_resource_storage_references_invalid");
    if (!value.isArray() || value.toArray().isEmpty())
        fail("clinical_resource_storage_references_invalid");
    for (const JsonValue& element : value.toArray())
        if (!element.isString())
            fail("clinical_resource_storage_references_invalid");
    if (SyncCanonicalJson::encode(value) != text)
        fail("clinical_resource_storage_references_noncanonical");
    return value.toArray();
}

JsonValue optionalJson(const std::optional<QString>& v) { return v ? JsonValue(*v) : JsonValue(); }

} // namespace

// updated_at and content_hash are not copied from their columns: the first can then change without
// altering the hash, and the second is what the hash is compared with. Throws FormatError for a
// column of the wrong type or a payload or reference list that is not canonical.
QByteArray ClinicalResourceStorageCodec::canonicalEnvelope(const SyncStoredRow& row)
{
    const JsonObject payload = canonicalMap(requiredString(row, QStringLiteral("payload_json")));
    std::optional<JsonArray> references;
    if (const QString* refs = optionalString(row, QStringLiteral("reference_ids_json")))
        references = canonicalIdentifierList(*refs);

    JsonObject envelope;
    for (const char* column : {"id", "tenant_namespace", "module_id", "schema_name", "scope_type", "scope_id",
                               "event_kind", "created_at", "recorded_at", "actor_user_id", "actor_device_id"}) {
        const QString name = QString::fromLatin1(column);
        envelope.insert(name, requiredString(row, name));
    }
    const JsonValue& version = row.value(QStringLiteral("schema_version")).json();
    if (row.value(QStringLiteral("schema_version")).isBlob() || !version.isInteger())
        fail("clinical_resource_storage_column_invalid");
    envelope.insert(QStringLiteral("schema_version"), version);
    envelope.insert(QStringLiteral("payload"), payload);
    if (references && !references->isEmpty())
        envelope.insert(QStringLiteral("reference_ids"), *references);

    std::optional<QString> extensionsText;
    if (const QString* text = optionalString(row, QStringLiteral("extensions_json")))
        extensionsText = *text;
    // Extension keys return to the top level of the envelope, the reverse of the split in
    // storageRow, so they count towards the hash.
    for (const auto& [key, value] : ClinicalResourceCodec::decodeOpaqueExtensions(extensionsText))
        envelope.insert(key, value);

    // A NULL column leaves its key out altogether. Writing the key with a null value would give
    // another canonical text and so another hash.
    for (const char* column : {"patient_id", "parent_resource_id", "root_resource_id", "correction_of_id",
                               "supersedes_id", "deleted_at"}) {
        const QString name = QString::fromLatin1(column);
        if (const QString* text = optionalString(row, name))
            envelope.insert(name, *text);
    }
    return SyncCanonicalJson::encodeUtf8(envelope);
}

// A malformed result from the codec keeps its own code. A missing or different stored hash gives
// "row_envelope_mismatch", and a FormatError or ArgumentError raised on the way becomes the
// general code at the end. Other exceptions pass through.
ClinicalResourceDecodeResult ClinicalResourceStorageCodec::decodeRow(const SyncStoredRow& row) const
{
    try {
        const QByteArray text = canonicalEnvelope(row);
        ClinicalResourceDecodeResult result = _codec.decodeUtf8(text);
        if (result.isMalformed())
            return result;
        const QString* stored = ClinicalResourceRow::text(row, QStringLiteral("content_hash"));
        if (!stored || *stored != result.contentHash())
            return ClinicalResourceDecodeResult::malformed(QStringLiteral("row_envelope_mismatch"));
        return result;
    } catch (const FormatError&) {
    } catch (const ArgumentError&) {
    }
    return ClinicalResourceDecodeResult::malformed(QStringLiteral("clinical_resource_storage_invalid"));
}

ClinicalResourceStorageCodec::RowDecoder ClinicalResourceStorageCodec::decoder() const
{
    // Captures a copy of the codec, not a pointer to it, so the returned function can outlive this
    // object.
    return [codec = *this](const SyncStoredRow& row) { return codec.decodeRow(row); };
}

// A clinic-scoped resource has its tenant as its owner, so both fields must agree beforehand and
// change together: tenant "a" with scope_id "a" becomes "b" and "b". For other scope types
// scope_id stays as it is.
JsonObject ClinicalResourceStorageCodec::rebindTenantFields(const JsonObject& map, const QString& tenantNamespace)
{
    const bool clinic = map.value(QStringLiteral("scope_type")) == JsonValue(QStringLiteral("clinic"));
    if (clinic && !(map.value(QStringLiteral("scope_id")) == map.value(QStringLiteral("tenant_namespace"))))
        fail("clinical_resource_clinic_scope_invalid");
    JsonObject out = map;
    out.insert(QStringLiteral("tenant_namespace"), tenantNamespace);
    if (clinic)
        out.insert(QStringLiteral("scope_id"), tenantNamespace);
    return out;
}

SyncStoredRow ClinicalResourceStorageCodec::rebindTenantRow(const SyncStoredRow& row,
                                                            const QString& tenantNamespace) const
{
    // Checking the row first means that a damaged row, or one whose hash does not match, is
    // refused instead of being given a fresh, matching hash.
    if (decodeRow(row).isMalformed())
        fail("clinical_resource_storage_invalid");
    const JsonObject envelope = JsonReader::read(canonicalEnvelope(row)).value.toObject();
    const QString* tenant = envelope.value(QStringLiteral("tenant_namespace")).stringPtr();
    if (!tenant || tenant->isEmpty())
        fail("clinical_resource_tenant_invalid");
    const JsonObject rebound = rebindTenantFields(envelope, tenantNamespace);
    // The new envelope is decoded by a codec bound to the target tenant, with the same supported
    // schemas; a refusal is thrown under that codec's own code.
    const ClinicalResourceCodec codec(_codec.supports(), tenantNamespace);
    const ClinicalResourceDecodeResult result = codec.decodeUtf8(SyncCanonicalJson::encodeUtf8(rebound));
    if (result.isMalformed())
        throw FormatError(result.code());
    // Only the three columns affected by the move are replaced; the others, updated_at included,
    // are carried over unchanged.
    SyncStoredRow out = row;
    out.insert(QStringLiteral("tenant_namespace"), tenantNamespace);
    out.insert(QStringLiteral("scope_id"), rebound.value(QStringLiteral("scope_id")));
    out.insert(QStringLiteral("content_hash"), result.contentHash());
    return out;
}

// Unlike canonicalEnvelope, this writes missing optional values as null and an empty reference
// list as an array, so the set of keys is fixed. Creation and recording times, actor ids and
// extension keys are left out, so two envelopes that differ only in those give the same text. The
// result is therefore not the text behind content_hash.
QString ClinicalResourceStorageCodec::renderGeneratedCommitReplayContent(const ClinicalResourceEnvelope& e)
{
    JsonArray references;
    for (const QString& ref : e.referenceIds)
        references.append(ref);
    const JsonObject content = {
        {QStringLiteral("id"), e.id},
        {QStringLiteral("tenant_namespace"), e.tenantNamespace},
        {QStringLiteral("module_id"), e.moduleId},
        {QStringLiteral("schema_name"), e.schemaName},
        {QStringLiteral("schema_version"), static_cast<long long>(e.schemaVersion)},
        {QStringLiteral("scope_type"), ClinicalResourceScopeTypes::wireName(e.scope.type)},
        {QStringLiteral("scope_id"), e.scope.id},
        {QStringLiteral("patient_id"), optionalJson(e.patientId)},
        {QStringLiteral("parent_resource_id"), optionalJson(e.parentResourceId)},
        {QStringLiteral("root_resource_id"), optionalJson(e.rootResourceId)},
        {QStringLiteral("event_kind"), e.eventKind},
        {QStringLiteral("payload"), e.payload},
        {QStringLiteral("correction_of_id"), optionalJson(e.correctionOfId)},
        {QStringLiteral("supersedes_id"), optionalJson(e.supersedesId)},
        {QStringLiteral("reference_ids"), references},
        {QStringLiteral("deleted_at"),
         e.deletedAt ? JsonValue(ClinicalResourceCodec::formatTimestamp(*e.deletedAt)) : JsonValue()},
    };
    return SyncCanonicalJson::encode(content);
}

// Does not validate the document: a key that is absent simply becomes a NULL column. updatedAt
// comes separately because it is not part of the hashed document.
SyncStoredRow ClinicalResourceStorageCodec::storageRow(const JsonObject& document,
                                                       const std::optional<QString>& updatedAt)
{
    JsonObject extensions;
    // Keys the envelope does not define are gathered here so that they survive storage;
    // canonicalEnvelope needs them to arrive at the same hash again.
    for (const auto& [key, value] : document)
        if (!ClinicalResourceCodec::envelopeKeys().contains(key))
            extensions.insert(key, value);
    const auto column = [&](const char* key) -> SyncStoredValue {
        const JsonValue* v = document.find(QString::fromLatin1(key));
        return v ? SyncStoredValue(*v) : SyncStoredValue();
    };
    const JsonValue* references = document.find(QStringLiteral("reference_ids"));
    SyncStoredRow row;
    // Walking the full column list gives each column an entry. A column without a branch of its
    // own is looked up in the document under its own name.
    for (const QString& name : ClinicalResourceRow::columns()) {
        if (name == u"payload_json")
            row.insert(name, SyncCanonicalJson::encode(document.value(QStringLiteral("payload"))));
        else if (name == u"extensions_json")
            row.insert(name, SyncCanonicalJson::encode(extensions));
        else if (name == u"content_hash")
            row.insert(name, SyncCanonicalJson::sha256Hex(document));
        else if (name == u"reference_ids_json")
            row.insert(name, references ? SyncStoredValue(SyncCanonicalJson::encode(*references)) : SyncStoredValue());
        else if (name == u"updated_at")
            row.insert(name, updatedAt ? SyncStoredValue(*updatedAt) : SyncStoredValue());
        else
            row.insert(name, column(name.toLatin1().constData()));
    }
    return row;
}
