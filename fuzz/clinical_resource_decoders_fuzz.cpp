// Untrusted bytes through the clinical resource decoders: the envelope codec, the storage
// row codec with the erasure scrub, the extension decoder and the capability receipt codec.
// Checked on every input:
// - no decoder crashes or throws for bad input (the codecs answer results; the extension and
//   receipt decoders throw only FormatError or ArgumentError);
// - an envelope that decodes is exactly its own canonical text, hashed as such, and its
//   storage row decodes again to the same outcome and hash;
// - a stored row that decodes rebuilds the same text; the erasure scrub of any row either
//   leaves no content or asks for the row's removal;
// - accepted extensions and receipts re-encode to exactly their input.
// The first byte chooses the decoder.
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_tombstone.h"
#include "services/sync/sync_canonical_json.h"
#include "support/fuzz_check.h"

#include <cstdint>

namespace {
constexpr const char* kFuzzTarget = "clinical_resource_decoders_fuzz";

const ClinicalResourceCodec& codec()
{
    static const ClinicalResourceCodec c(ClinicalResourceSupport::dentalSupportTable(), QStringLiteral("tenant-a"));
    return c;
}

void checkEnvelope(QByteArrayView bytes)
{
    const ClinicalResourceDecodeResult r = codec().decodeUtf8(bytes);
    if (r.isMalformed()) {
        FUZZ_CHECK(!r.code().isEmpty());
        return;
    }
    FUZZ_CHECK(r.canonicalText().toUtf8() == bytes);
    FUZZ_CHECK(r.contentHash() == ClinicalResourceCodec::contentHash(bytes));
    if (r.isSupported())
        FUZZ_CHECK(SyncCanonicalJson::encodeUtf8(r.envelope().toJson()) == bytes);
    const SyncStoredRow row = ClinicalResourceStorageCodec::storageRow(r.document());
    const ClinicalResourceDecodeResult again = ClinicalResourceStorageCodec(codec()).decodeRow(row);
    FUZZ_CHECK(again.kind() == r.kind(), again.code().toUtf8().constData());
    FUZZ_CHECK(again.contentHash() == r.contentHash());
}

// Columns of a stored row taken from the input (split at 0x1f), the rest from a valid row.
void checkStoredRow(QByteArrayView bytes)
{
    static const SyncStoredRow base = ClinicalResourceStorageCodec::storageRow(JsonObject{
        {QStringLiteral("id"), QStringLiteral("r1")}, {QStringLiteral("tenant_namespace"), QStringLiteral("tenant-a")},
        {QStringLiteral("module_id"), QStringLiteral("dental.core")},
        {QStringLiteral("schema_name"), QStringLiteral("dental.image_metadata.v1")}, {QStringLiteral("schema_version"), 1},
        {QStringLiteral("scope_type"), QStringLiteral("patient")}, {QStringLiteral("scope_id"), QStringLiteral("P1")},
        {QStringLiteral("patient_id"), QStringLiteral("P1")}, {QStringLiteral("event_kind"), QStringLiteral("filed")},
        {QStringLiteral("payload"), JsonObject{}}, {QStringLiteral("created_at"), QStringLiteral("2024-02-29T00:00:00.000000Z")},
        {QStringLiteral("recorded_at"), QStringLiteral("2024-02-29T00:00:00.000000Z")},
        {QStringLiteral("actor_user_id"), QStringLiteral("u")}, {QStringLiteral("actor_device_id"), QStringLiteral("d")}});
    static const char* columns[] = {"payload_json", "reference_ids_json", "extensions_json", "content_hash", "created_at",
                                    "scope_type"};
    SyncStoredRow row = base;
    const QList<QByteArray> parts = QByteArray(bytes.data(), bytes.size()).split('\x1f');
    for (qsizetype i = 0; i < parts.size() && i < qsizetype(std::size(columns)); ++i)
        row.insert(QString::fromLatin1(columns[i]), QString::fromUtf8(parts[i]));
    const ClinicalResourceStorageCodec storage(codec());
    const ClinicalResourceDecodeResult r = storage.decodeRow(row);
    if (!r.isMalformed()) {
        FUZZ_CHECK(r.canonicalText().toUtf8() == ClinicalResourceStorageCodec::canonicalEnvelope(row));
        FUZZ_CHECK(r.contentHash() == row.value(QStringLiteral("content_hash")).json().toString());
    }
    const auto scrub = ClinicalResourceTombstone::scrubbedStorageForErasure(row, QStringLiteral("2025-01-01T00:00:00.000000Z"));
    if (scrub.kind == ClinicalResourceTombstone::ErasureScrub::Kind::removeRow) {
        FUZZ_CHECK(scrub.row.isEmpty());
    } else {
        FUZZ_CHECK(scrub.row.value(QStringLiteral("payload_json")).json() == JsonValue(QStringLiteral("{}")));
        FUZZ_CHECK(scrub.row.value(QStringLiteral("reference_ids_json")).isNull());
    }
}

void checkExtensions(const QString& text)
{
    try {
        ClinicalResourceCodec::decodeOpaqueExtensions(text);
        FUZZ_CHECK(SyncCanonicalJson::encode(ClinicalResourceCodec::decodeOpaqueExtensions(text)) == text);
    } catch (const FormatError&) {
    }
}

void checkReceipt(const QString& text)
{
    const auto receipt = ClinicalResourceCapabilityCodec::tryDecode(text, QStringLiteral("device-1"), QStringLiteral("tenant-a"));
    if (receipt)
        FUZZ_CHECK(ClinicalResourceCapabilityCodec::encode(*receipt) == text);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (data[0] % 4) {
    case 0: checkEnvelope(bytes); break;
    case 1: checkStoredRow(bytes); break;
    case 2: checkExtensions(QString::fromUtf8(bytes)); break;
    default: checkReceipt(QString::fromUtf8(bytes)); break;
    }
    return 0;
}
