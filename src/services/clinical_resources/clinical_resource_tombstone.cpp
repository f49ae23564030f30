#include "services/clinical_resources/clinical_resource_tombstone.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "services/sync/sync_canonical_json.h"

namespace {

[[noreturn]] void fail(const char* code) { throw FormatError(QString::fromLatin1(code)); }

const QStringList& identityColumns()
{
    static const QStringList c = {
        QStringLiteral("id"),          QStringLiteral("tenant_namespace"), QStringLiteral("module_id"),
        QStringLiteral("schema_name"), QStringLiteral("schema_version"),   QStringLiteral("scope_type"),
        QStringLiteral("scope_id"),    QStringLiteral("patient_id"),       QStringLiteral("event_kind"),
        QStringLiteral("created_at"),  QStringLiteral("recorded_at"),      QStringLiteral("actor_user_id"),
        QStringLiteral("actor_device_id"),
    };
    return c;
}

JsonValue parsed(const QString& text)
{
    const JsonReader::Result read = JsonReader::read(text.toUtf8());
    if (!read.ok())
        throw FormatError(QString::fromLatin1(read.errorCode()));
    return read.value;
}

JsonValue plain(const SyncStoredValue& value)
{
    if (value.isBlob())
        fail("clinical_resource_storage_column_invalid");
    return value.json();
}

const QString& tenantOf(const SyncStoredRow& row)
{
    const QString* tenant = ClinicalResourceRow::text(row, QStringLiteral("tenant_namespace"));
    if (!tenant)
        fail("clinical_resource_tenant_invalid");
    return *tenant;
}

// Empties content and links and sets deleted_at; the row's hash is set by the caller.
void clearContent(SyncStoredRow& row, const QString& deletedAt)
{
    row.insert(QStringLiteral("payload_json"), QStringLiteral("{}"));
    row.insert(QStringLiteral("extensions_json"), QStringLiteral("{}"));
    for (const char* column : {"reference_ids_json", "parent_resource_id", "root_resource_id", "correction_of_id",
                               "supersedes_id"})
        row.insert(QString::fromLatin1(column), SyncStoredValue());
    row.insert(QStringLiteral("deleted_at"), deletedAt);
}

} // namespace

QByteArray ClinicalResourceTombstone::wire(const SyncStoredRow& row)
{
    const SyncStoredValue& payloadColumn = row.value(QStringLiteral("payload_json"));
    const QString* payloadText = payloadColumn.json().stringPtr();
    if (!payloadText)
        fail("clinical_resource_payload_invalid");
    const JsonValue payload = parsed(*payloadText);
    if (!payload.isObject())
        fail("clinical_resource_payload_invalid");

    std::optional<JsonValue> references;
    const SyncStoredValue& referencesColumn = row.value(QStringLiteral("reference_ids_json"));
    if (!referencesColumn.isNull()) {
        const QString* text = referencesColumn.json().stringPtr();
        if (!text)
            fail("clinical_resource_references_invalid");
        references = parsed(*text);
        if (!references->isArray())
            fail("clinical_resource_references_invalid");
    }

    const SyncStoredValue& extensionsColumn = row.value(QStringLiteral("extensions_json"));
    std::optional<QString> extensionsText;
    if (!extensionsColumn.isNull()) {
        const QString* text = extensionsColumn.json().stringPtr();
        if (!text)
            fail("clinical_resource_extensions_invalid");
        extensionsText = *text;
    }
    const JsonObject extensions = ClinicalResourceCodec::decodeOpaqueExtensions(extensionsText);

    JsonObject map;
    for (const char* column : {"id", "tenant_namespace", "module_id", "schema_name", "schema_version", "scope_type",
                               "scope_id", "event_kind", "created_at", "recorded_at", "actor_user_id",
                               "actor_device_id"}) {
        const QString name = QString::fromLatin1(column);
        map.insert(name, plain(row.value(name)));
    }
    map.insert(QStringLiteral("payload"), payload);
    for (const char* column : {"patient_id", "parent_resource_id", "root_resource_id", "correction_of_id",
                               "supersedes_id", "deleted_at"}) {
        const QString name = QString::fromLatin1(column);
        if (!row.value(name).isNull())
            map.insert(name, plain(row.value(name)));
    }
    if (references)
        map.insert(QStringLiteral("reference_ids"), *references);
    for (const auto& [key, value] : extensions)
        map.insert(key, value);
    return SyncCanonicalJson::encodeUtf8(map);
}

QString ClinicalResourceTombstone::hash(const QByteArray& wire, const QString& tenantNamespace)
{
    const ClinicalResourceCodec codec(ClinicalResourceSupport::dentalSupportTable(), tenantNamespace);
    const ClinicalResourceDecodeResult result = codec.decodeUtf8(wire);
    if (result.isMalformed())
        throw FormatError(result.code());
    return result.contentHash();
}

SyncStoredRow ClinicalResourceTombstone::fromDeleteIdentity(const JsonObject& identity, const QString& deletedAt)
{
    SyncStoredRow row;
    for (const QString& column : ClinicalResourceRow::columns()) {
        if (identityColumns().contains(column))
            row.insert(column, identity.value(column));
        else
            row.insert(column, SyncStoredValue());
    }
    clearContent(row, deletedAt);
    const QString tenant = tenantOf(row);
    row.insert(QStringLiteral("content_hash"), hash(wire(row), tenant));
    return row;
}

SyncStoredRow ClinicalResourceTombstone::scrubbedStorage(const SyncStoredRow& row, const QString& deletedAt)
{
    const QString& tenant = tenantOf(row);
    const QString actual = hash(wire(row), tenant);  // a malformed row throws its own code here
    const QString* stored = ClinicalResourceRow::text(row, QStringLiteral("content_hash"));
    if (!stored || actual != *stored)
        fail("clinical_resource_stored_row_corrupt");
    SyncStoredRow out = row;
    clearContent(out, deletedAt);
    out.insert(QStringLiteral("content_hash"), hash(wire(out), tenant));
    return out;
}

ClinicalResourceTombstone::ErasureScrub ClinicalResourceTombstone::scrubbedStorageForErasure(const SyncStoredRow& row,
                                                                                             const QString& deletedAt)
{
    if (!ClinicalResourceCodec::parseTimestamp(deletedAt))
        fail("clinical_resource_timestamp_invalid");
    ErasureScrub out;
    try {
        out.row = scrubbedStorage(row, deletedAt);
        return out;
    } catch (const FormatError& e) {
        out.failureCode = e.message();
    }
    // The row's content does not match its hash (or cannot be read): its identity columns are
    // all that is kept, as for a delete of a resource never stored here.
    SyncStoredRow identityRow = row;
    clearContent(identityRow, deletedAt);
    try {
        const QString& tenant = tenantOf(identityRow);
        identityRow.insert(QStringLiteral("content_hash"), hash(wire(identityRow), tenant));
        out.kind = ErasureScrub::Kind::rebuiltFromIdentity;
        out.row = std::move(identityRow);
    } catch (const FormatError&) {
        out.kind = ErasureScrub::Kind::removeRow;
        out.row = SyncStoredRow();
    }
    return out;
}
