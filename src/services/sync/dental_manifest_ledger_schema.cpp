/*
 * Installs the manifest receipt ledger, its index and the reader floor table. Every step acts only
 * on what is absent, so it can run on a new database, on an older one and again on a current one.
 * The ledger is created before its columns are completed and its index is built, because both need
 * the table to exist.
 */
#include "services/sync/dental_manifest_ledger_schema.h"

#include "services/sync/sync_schema.h"
#include "storage/database.h"

namespace {

// The primary key allows one manifest per tenant and revision, and the two unique constraints stop
// a manifest hash or id from being reused under another revision. The previous hash is either the
// word GENESIS or 64 lower-case hex digits; that it matches an existing row is not enforced here.
// The reader columns may be null.
const QString kLedger = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS dental_module_manifest_receipt_ledger ("
    "tenant_namespace TEXT NOT NULL CHECK(length(tenant_namespace) BETWEEN 1 AND 128), "
    "revision INTEGER NOT NULL CHECK(revision BETWEEN 1 AND 9007199254740991), "
    "manifest_hash TEXT NOT NULL CHECK(length(manifest_hash) = 64 AND manifest_hash NOT GLOB '*[^0-9a-f]*'), "
    "previous_manifest_hash TEXT NOT NULL CHECK(previous_manifest_hash = 'GENESIS' OR "
    "(length(previous_manifest_hash) = 64 AND previous_manifest_hash NOT GLOB '*[^0-9a-f]*')), "
    "manifest_id TEXT NOT NULL CHECK(length(manifest_id) BETWEEN 16 AND 128), "
    "signer_device_id TEXT NOT NULL CHECK(length(signer_device_id) BETWEEN 1 AND 128), "
    "authority_mode TEXT NOT NULL CHECK(authority_mode IN ('registry', 'offline')), "
    "authority_certificate_id TEXT NOT NULL CHECK(length(authority_certificate_id) BETWEEN 1 AND 128), "
    "accepted_at TEXT NOT NULL CHECK(length(accepted_at) BETWEEN 20 AND 32), "
    "source_event_id TEXT CHECK(source_event_id IS NULL OR (length(source_event_id) = 64 AND "
    "source_event_id NOT GLOB '*[^0-9a-f]*')), "
    "reader_registry_license_id TEXT, reader_signing_key_id TEXT, reader_key_generation INTEGER, "
    "reader_signing_spki_der BLOB, reader_key_epoch INTEGER, reader_authorization_revision INTEGER, "
    "reader_verified_at_utc_ms INTEGER, reader_valid_until_utc_ms INTEGER, "
    "PRIMARY KEY (tenant_namespace, revision), UNIQUE (tenant_namespace, manifest_hash), "
    "UNIQUE (tenant_namespace, manifest_id))");

// The tenant alone is the key, so a tenant has at most one floor row. No foreign key ties it to
// the ledger.
const QString kFloor = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS dental_module_reader_floor (tenant_namespace TEXT NOT NULL PRIMARY KEY, "
    "authority_mode TEXT NOT NULL CHECK(authority_mode IN ('registry', 'offline')), "
    "authority_certificate_id TEXT NOT NULL, registry_license_id TEXT, "
    "highest_revision INTEGER NOT NULL CHECK(highest_revision >= 1), "
    "highest_manifest_hash TEXT NOT NULL CHECK(length(highest_manifest_hash) = 64 AND "
    "highest_manifest_hash NOT GLOB '*[^0-9a-f]*'))");

}  // namespace

void DentalManifestLedgerSchema::install(Database& db)
{
    db.execute(kLedger);
    // An existing ledger is left untouched by the statement above, so its missing columns are
    // added here. Names and types must stay equal to those in the table definition, or new and
    // upgraded databases would differ. Rows already stored get null in the added columns.
    SyncSchema::addColumnsIfMissing(
        db, QStringLiteral("dental_module_manifest_receipt_ledger"),
        {QStringLiteral("reader_registry_license_id TEXT"), QStringLiteral("reader_signing_key_id TEXT"),
         QStringLiteral("reader_key_generation INTEGER"), QStringLiteral("reader_signing_spki_der BLOB"),
         QStringLiteral("reader_key_epoch INTEGER"), QStringLiteral("reader_authorization_revision INTEGER"),
         QStringLiteral("reader_verified_at_utc_ms INTEGER"), QStringLiteral("reader_valid_until_utc_ms INTEGER")});
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_dental_manifest_ledger_head ON "
                              "dental_module_manifest_receipt_ledger(tenant_namespace, revision DESC)"));
    db.execute(kFloor);
}
