/*
 * Builds the envelopes, codecs and rows that the clinical resource tests start from. An envelope
 * helper gives a valid JsonObject, with() and without() derive variants from it, and rowOf() or
 * text() turns the result into a stored row or canonical JSON for decoding. insertRow() is the one
 * helper that touches a database. Nothing is shared between calls, so a test may change what it
 * receives.
 */
#pragma once

#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_row.h"
#include "services/sync/sync_canonical_json.h"
#include "storage/database.h"

#include <QString>

// Envelopes for the clinical resource tests: a supported, patient-scoped finding event of
// tenant "tenant-a", and the dental codecs over it.
namespace clinical_resource_test {

// The fields agree with one another: the scope is a patient, so scope_id and patient_id are both
// P1001, and timestamps carry six fraction digits. Tests search the payload for "16" and compare
// against P1001 and tenant-a, so changing a value here changes their cases.
inline JsonObject findingEnvelope(const QString& id = QStringLiteral("res-1"))
{
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("tenant_namespace"), QStringLiteral("tenant-a")},
        {QStringLiteral("module_id"), QStringLiteral("dental.core")},
        {QStringLiteral("schema_name"), QStringLiteral("dental.finding_event.v1")},
        {QStringLiteral("schema_version"), 1},
        {QStringLiteral("scope_type"), QStringLiteral("patient")},
        {QStringLiteral("scope_id"), QStringLiteral("P1001")},
        {QStringLiteral("patient_id"), QStringLiteral("P1001")},
        {QStringLiteral("event_kind"), QStringLiteral("added")},
        {QStringLiteral("payload"), JsonObject{{QStringLiteral("tooth"), 16}, {QStringLiteral("surfaces"), JsonArray{QStringLiteral("mesial")}}}},
        {QStringLiteral("created_at"), QStringLiteral("2024-02-29T10:15:30.123456Z")},
        {QStringLiteral("recorded_at"), QStringLiteral("2024-02-29T10:15:31.000000Z")},
        {QStringLiteral("actor_user_id"), QStringLiteral("user-1")},
        {QStringLiteral("actor_device_id"), QStringLiteral("device-1")},
    };
}

inline JsonObject imageEnvelope(const QString& id, const QString& tenant, const QString& patient)
{
    // Starts from the finding event and replaces what differs. The patient goes into scope_id,
    // patient_id and the media path together, since a patient scope needs the first two to agree.
    // For id "i1" and patient "P7" the path is KEY/P7/2024-01-02/imaging/i1.jpg.
    JsonObject e = findingEnvelope(id);
    e.insert(QStringLiteral("tenant_namespace"), tenant);
    e.insert(QStringLiteral("schema_name"), QStringLiteral("dental.image_metadata.v1"));
    e.insert(QStringLiteral("event_kind"), QStringLiteral("filed"));
    e.insert(QStringLiteral("scope_id"), patient);
    e.insert(QStringLiteral("patient_id"), patient);
    e.insert(QStringLiteral("payload"),
             JsonObject{{QStringLiteral("media_relative_reference"), QStringLiteral("KEY/") + patient + QStringLiteral("/2024-01-02/imaging/") + id + QStringLiteral(".jpg")},
                        {QStringLiteral("sha256"), QString(64, u'a')}});
    return e;
}

// Works on a copy, so calls can be nested and the caller's object keeps its old value.
inline JsonObject with(JsonObject o, const QString& key, JsonValue value)
{
    o.insert(key, std::move(value));
    return o;
}

inline JsonObject without(JsonObject o, const QString& key)
{
    o.remove(key);
    return o;
}

inline QString text(const JsonObject& o) { return SyncCanonicalJson::encode(o); }

// With no tenant given, the codec gets nullopt; passing one binds it to that tenant, as the rebind
// test does to read a moved row.
inline ClinicalResourceCodec dentalCodec(std::optional<QString> tenant = std::nullopt)
{
    return ClinicalResourceCodec(ClinicalResourceSupport::dentalSupportTable(), std::move(tenant));
}

inline ClinicalResourceStorageCodec dentalStorage() { return ClinicalResourceStorageCodec(dentalCodec()); }

inline SyncStoredRow rowOf(const JsonObject& envelope) { return ClinicalResourceStorageCodec::storageRow(envelope); }

// Writes a stored row into clinical_resources as it stands (no codec on the way).
inline void insertRow(Database& db, const SyncStoredRow& row)
{
    // One placeholder for each column, so the statement follows the column list when that grows.
    QStringList marks;
    for (int i = 0; i < ClinicalResourceRow::columns().size(); ++i)
        marks << QStringLiteral("?");
    // Names and values come from the same class and must be in the same order, because the
    // placeholders are matched by position. Skipping the codec lets a test store a row that
    // decoding would refuse.
    db.execute(QStringLiteral("INSERT INTO clinical_resources (%1) VALUES (%2)")
                   .arg(ClinicalResourceRow::columnList(), marks.join(QStringLiteral(", "))),
               ClinicalResourceRow::sqlValues(row));
}

} // namespace clinical_resource_test
