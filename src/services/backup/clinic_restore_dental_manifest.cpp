/*
 * Reads a tenant's manifest chain and offline authority bundle out of a database, validates them,
 * and writes the merge of a live and a restored copy back. The live result of snapshot is handed
 * to merge, which takes its own snapshot of the restored database. On the way a ledger row passes
 * LedgerRow::fromRow for its shape, State::fromRows for its links and monotonicMerge for agreement
 * between the two sides, and only then are ledger, reader floor and setting written. The bundle
 * goes through a separate pair of methods that share only the device settings reader. Data that
 * fails a check leaves as a FormatError.
 */
#include "services/backup/clinic_restore_dental_manifest.h"
#include "services/dental/dental_identifier.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "services/dental/dental_module_manifest_codec_v2.h"
#include "services/sync/dental_manifest_ledger_schema.h"
#include "storage/database.h"
#include "storage/sql_row.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>

namespace {
constexpr std::int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1
const QString kLedger = QStringLiteral("dental_module_manifest_receipt_ledger");
const QString kFloor = QStringLiteral("dental_module_reader_floor");

[[noreturn]] void refuse(const char* code) { throw FormatError(QString::fromLatin1(code)); }
[[noreturn]] void badRow() { refuse("dental_manifest_ledger_invalid"); }

bool isHash(const QString& s) { return s.size() == 64 && ByteCodecs::isLowerHex(s); }

// A column the row lacks reads as Null, so a ledger without the evidence columns can still be
// loaded; for a required column the caller's type check then refuses the Null.
const SqlValue& column(const SqlRow& row, const QString& name)
{
    // Static because a reference to it is returned and must outlive the call.
    static const SqlValue null;
    return row.contains(name) ? row.value(name) : null;
}

// Absent, Null and non-text columns are all refused here. An empty string passes and is left to
// the caller's own check.
QString text(const SqlRow& row, const char* name)
{
    const SqlValue& v = column(row, QString::fromLatin1(name));
    if (v.type() != SqlValue::Type::Text)
        badRow();
    return v.text();
}

// Types are compared first and nothing is converted: Integer 1 and Real 1.0 differ, and two Nulls
// are equal, unlike NULL = NULL in SQL.
bool sameValue(const SqlValue& a, const SqlValue& b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case SqlValue::Type::Null:
        return true;
    case SqlValue::Type::Integer:
        return a.integer() == b.integer();
    case SqlValue::Type::Real:
        return a.toReal() == b.toReal();
    case SqlValue::Type::Text:
        return a.text() == b.text();
    case SqlValue::Type::Blob:
        return a.blob() == b.blob();  // same length and bytes
    }
    return false;
}

bool positive(const SqlValue& v) { return v.type() == SqlValue::Type::Integer && v.integer() > 0; }

// The reader evidence the merged head must carry.
void requireHeadEvidence(const ClinicRestoreDentalManifest::LedgerRow& head)
{
    // Positions follow kEvidenceColumns: 0 license, 1 key id, 2 key generation, 3 SPKI, 4 key
    // epoch, 5 authorization revision, 6 verified at, 7 valid until. Reordering that list without
    // these indexes would test the wrong columns.
    const QList<SqlValue>& e = head.evidence;
    const SqlValue& license = e.at(0);
    const SqlValue& keyId = e.at(1);
    const SqlValue& spki = e.at(3);
    const SqlValue& verifiedAt = e.at(6);
    const SqlValue& validUntil = e.at(7);
    // The validity window is compared only with itself, not with the current time: verified at
    // 1000 passes with valid until 1000 and fails with 999.
    bool ok = keyId.type() == SqlValue::Type::Text && !keyId.text().isEmpty() && spki.type() == SqlValue::Type::Blob
              && !spki.blob().isEmpty() && positive(e.at(2)) && positive(e.at(4)) && positive(e.at(5))
              && positive(verifiedAt) && validUntil.type() == SqlValue::Type::Integer
              && validUntil.integer() >= verifiedAt.integer();
    // A registry head must name its license and any other head must hold Null there. An empty
    // string is refused in both cases.
    if (head.authorityMode == QLatin1String("registry"))
        ok = ok && license.type() == SqlValue::Type::Text && !license.text().isEmpty();
    else
        ok = ok && license.isNull();
    if (!ok)
        refuse("dental_reader_evidence_invalid");
}
}  // namespace

const QString ClinicRestoreDentalManifest::kManifestSetting = QStringLiteral("dental_module_manifest_v2");
const QString ClinicRestoreDentalManifest::kBundleSetting = QStringLiteral("dental_offline_authority_bundle_v1");
// The order is relied on in three places: requireHeadEvidence and the reader floor address
// evidence by index, and merge appends these names to its INSERT in the order in which fromRow
// collected the values.
const QStringList ClinicRestoreDentalManifest::kEvidenceColumns{
    QStringLiteral("reader_registry_license_id"), QStringLiteral("reader_signing_key_id"),
    QStringLiteral("reader_key_generation"),      QStringLiteral("reader_signing_spki_der"),
    QStringLiteral("reader_key_epoch"),           QStringLiteral("reader_authorization_revision"),
    QStringLiteral("reader_verified_at_utc_ms"),  QStringLiteral("reader_valid_until_utc_ms")};

// Judges one row on its own; whether rows link up is decided in State::fromRows. Lookup is by
// name, so the table's column order does not matter.
ClinicRestoreDentalManifest::LedgerRow ClinicRestoreDentalManifest::LedgerRow::fromRow(const SqlRow& row)
{
    LedgerRow r;
    r.tenantNamespace = text(row, "tenant_namespace");
    if (!DentalIdentifier::isBounded(r.tenantNamespace))
        badRow();
    const SqlValue& revision = column(row, QStringLiteral("revision"));
    if (revision.type() != SqlValue::Type::Integer || revision.integer() < 1 || revision.integer() > kMaxSafe)
        badRow();
    r.revision = revision.integer();
    r.manifestHash = text(row, "manifest_hash");
    if (!isHash(r.manifestHash))
        badRow();
    r.previousManifestHash = text(row, "previous_manifest_hash");
    // GENESIS is accepted at any revision here; fromRows is what ties it to revision 1.
    if (r.previousManifestHash != QLatin1String("GENESIS") && !isHash(r.previousManifestHash))
        badRow();
    r.manifestId = text(row, "manifest_id");
    if (!DentalIdentifier::isBounded(r.manifestId, 16))
        badRow();
    r.signerDeviceId = text(row, "signer_device_id");
    if (!DentalIdentifier::isBounded(r.signerDeviceId))
        badRow();
    r.authorityMode = text(row, "authority_mode");
    if (r.authorityMode != QLatin1String("registry") && r.authorityMode != QLatin1String("offline"))
        badRow();
    r.authorityCertificateId = text(row, "authority_certificate_id");
    if (!DentalIdentifier::isBounded(r.authorityCertificateId))
        badRow();
    r.acceptedAt = text(row, "accepted_at");
    // A time of the form yyyy-MM-ddTHH:mm:ssZ has exactly 20 characters, so a bare date is refused
    // by length before it is parsed.
    if (r.acceptedAt.size() < 20 || r.acceptedAt.size() > 32
        || !QDateTime::fromString(r.acceptedAt, Qt::ISODateWithMs).isValid())
        badRow();
    r.sourceEventId = column(row, QStringLiteral("source_event_id"));
    if (!r.sourceEventId.isNull() && (r.sourceEventId.type() != SqlValue::Type::Text || !isHash(r.sourceEventId.text())))
        badRow();
    // Evidence is taken over unchecked, Nulls included. Only the merged head has to satisfy
    // requireHeadEvidence, so earlier revisions may lack it.
    for (const QString& name : kEvidenceColumns)
        r.evidence.append(column(row, name));
    return r;
}

// The tenant is not compared, so callers must have matched it first, as monotonicMerge does.
bool ClinicRestoreDentalManifest::LedgerRow::sameRevision(const LedgerRow& o) const
{
    if (revision != o.revision || manifestHash != o.manifestHash || previousManifestHash != o.previousManifestHash
        || manifestId != o.manifestId || signerDeviceId != o.signerDeviceId || authorityMode != o.authorityMode
        || authorityCertificateId != o.authorityCertificateId)
        return false;
    for (qsizetype i = 0; i < evidence.size(); ++i)
        if (!sameValue(evidence.at(i), o.evidence.value(i)))
            return false;
    return true;
}

// Expects rows in ascending revision order, as the query in snapshot delivers them; it does not
// sort, and rows out of order are refused as a gap.
ClinicRestoreDentalManifest::State ClinicRestoreDentalManifest::State::fromRows(const QString& manifestText,
                                                                                const QList<LedgerRow>& rows)
{
    const DentalModuleManifestReceiptV2 receipt = DentalModuleManifestCodecV2::decode(manifestText);
    // The stored text must equal its own re-encoding. Equal manifests therefore have equal texts,
    // which lets monotonicMerge compare them as plain strings.
    if (DentalModuleManifestCodecV2::encode(receipt) != manifestText)
        refuse("dental_manifest_noncanonical");
    const DentalModuleManifestClaimsV2& claims = receipt.claims;
    State state;
    state.tenantNamespace = claims.tenantNamespace;
    state.manifestText = manifestText;
    for (const LedgerRow& r : rows)
        if (r.tenantNamespace == state.tenantNamespace)
            state.rows.append(r);
    // The manifest's revision doubles as the expected row count: a manifest at revision 3 needs
    // exactly three rows of its tenant.
    if (state.rows.isEmpty() || state.rows.size() != claims.revision)
        refuse("dental_manifest_chain_gap");
    for (qsizetype i = 0; i < state.rows.size(); ++i) {
        const LedgerRow& r = state.rows.at(i);
        // Row i must be revision i + 1 and name the hash of the row before it. Revisions 1, 2, 4
        // pass the count for a manifest at revision 4 never, and for one at 3 they fail at i = 2,
        // where 3 is expected.
        const QString expected = i == 0 ? QStringLiteral("GENESIS") : state.rows.at(i - 1).manifestHash;
        if (r.revision != i + 1 || r.previousManifestHash != expected)
            refuse("dental_manifest_chain_gap");
    }
    // Each row names its predecessor's hash, so matching the last row to the decoded manifest
    // binds the list of rows to that manifest.
    const LedgerRow& head = state.rows.last();
    if (head.manifestHash != DentalModuleManifestCodecV2::manifestHash(receipt) || head.manifestId != claims.manifestId
        || head.signerDeviceId != claims.signerDeviceId
        || head.authorityMode != DentalModuleManifestCodecV2::wireName(claims.authorityMode)
        || head.authorityCertificateId != claims.authorityCertificateId)
        refuse("dental_manifest_head_mismatch");
    return state;
}

// Returns one side whole, never a mix of rows. With live revisions 1 to 3 and restored 1 to 5, the
// first three must agree and the restored state is returned; a disagreement in any shared row is
// refused, whichever side is longer.
ClinicRestoreDentalManifest::State ClinicRestoreDentalManifest::State::monotonicMerge(const State& restored) const
{
    // Chains of different tenants have no revisions in common to compare, so the live one stands.
    if (tenantNamespace != restored.tenantNamespace)
        return *this;
    const qsizetype shared = std::min(rows.size(), restored.rows.size());
    for (qsizetype i = 0; i < shared; ++i)
        if (!rows.at(i).sameRevision(restored.rows.at(i)))
            refuse("dental_manifest_equivocation");
    if (rows.size() == restored.rows.size()) {
        if (manifestText != restored.manifestText)
            refuse("dental_manifest_equivocation");
        return *this;
    }
    // The winner also brings its own accepted-at and source event id values for the shared
    // revisions, since sameRevision ignores both.
    return rows.size() > restored.rows.size() ? *this : restored;
}

std::optional<QString> ClinicRestoreDentalManifest::readDeviceSetting(Database& db, const QString& key)
{
    if (!db.tableExists(QStringLiteral("device_settings")))
        return std::nullopt;
    const QList<SqlRow> rows =
        db.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ? LIMIT 1"), {key});
    if (rows.isEmpty())
        return std::nullopt;
    // A row whose value is Null or not text is refused, not treated as an absent setting.
    const SqlValue& v = rows.first().at(0);
    if (v.type() != SqlValue::Type::Text)
        refuse("device_setting_invalid");
    return v.text();
}

// Manifest text and ledger rows must be present together or absent together. An empty text counts
// as absent, and ledger rows of any tenant count as present.
std::optional<ClinicRestoreDentalManifest::State> ClinicRestoreDentalManifest::snapshot(Database& db)
{
    const std::optional<QString> text = readDeviceSetting(db, kManifestSetting);
    QList<LedgerRow> rows;
    if (db.tableExists(kLedger))
        for (const SqlRow& row : db.query(QStringLiteral("SELECT * FROM dental_module_manifest_receipt_ledger ORDER BY "
                                                         "tenant_namespace ASC, revision ASC")))
            rows.append(LedgerRow::fromRow(row));
    const bool hasText = text && !text->isEmpty();
    if (!hasText && rows.isEmpty())
        return std::nullopt;
    if (!hasText || rows.isEmpty())
        refuse("dental_manifest_chain_gap");
    return State::fromRows(*text, rows);
}

void ClinicRestoreDentalManifest::merge(Database& db, const QStringList& accepted, const std::optional<State>& live)
{
    // Read and validated before the namespace test below, so a malformed restored chain is refused
    // even when its tenant would be dropped.
    std::optional<State> restored = snapshot(db);
    // The two sides are treated differently: an unaccepted live tenant stops the merge, an
    // unaccepted restored one is just left out.
    if (live && !accepted.contains(live->tenantNamespace))
        refuse("dental_manifest_tenant");
    if (restored && !accepted.contains(restored->tenantNamespace))
        restored.reset();
    std::optional<State> merged;
    if (live && restored)
        merged = live->monotonicMerge(*restored);
    else
        merged = live ? live : restored;

    db.transaction([&](Database& tx) {
        if (tx.tableExists(kLedger)) {
            // Gathered as a set, so a namespace with many revisions is deleted by one statement.
            QSet<QString> foreign;
            for (const SqlRow& row : tx.query(QStringLiteral("SELECT tenant_namespace, revision FROM "
                                                             "dental_module_manifest_receipt_ledger"))) {
                const SqlValue& ns = row.at(0);
                if (ns.type() == SqlValue::Type::Text && !accepted.contains(ns.text()))
                    foreign.insert(ns.text());
            }
            for (const QString& ns : foreign)
                tx.execute(QStringLiteral("DELETE FROM dental_module_manifest_receipt_ledger WHERE tenant_namespace = ?"),
                           {ns});
        }
        // Neither side has a usable chain, so a manifest setting left by an unaccepted tenant must
        // go too; its ledger rows were removed above.
        if (!merged) {
            if (tx.tableExists(QStringLiteral("device_settings")))
                tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {kManifestSetting});
            return;
        }
        // An older backup may lack the ledger (or its evidence columns); the live chain needs them.
        DentalManifestLedgerSchema::install(tx);
        // Clearing the tenant's rows first lets the whole chain be inserted again without meeting
        // revisions that the restored database already holds.
        tx.execute(QStringLiteral("DELETE FROM dental_module_manifest_receipt_ledger WHERE tenant_namespace = ?"),
                   {merged->tenantNamespace});
        QString insert = QStringLiteral(
            "INSERT INTO dental_module_manifest_receipt_ledger (tenant_namespace, revision, manifest_hash, "
            "previous_manifest_hash, manifest_id, signer_device_id, authority_mode, authority_certificate_id, "
            "accepted_at, source_event_id");
        for (const QString& c : kEvidenceColumns)
            insert += QStringLiteral(", ") + c;
        // The 18 placeholders are the ten columns named above plus the eight of kEvidenceColumns.
        // A column added to either needs another placeholder, and args must keep the same order.
        insert += QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const LedgerRow& r : merged->rows) {
            QList<SqlValue> args{r.tenantNamespace,   SqlValue(qint64(r.revision)), r.manifestHash,
                                 r.previousManifestHash, r.manifestId,              r.signerDeviceId,
                                 r.authorityMode,     r.authorityCertificateId,     r.acceptedAt,
                                 r.sourceEventId};
            args += r.evidence;
            tx.execute(insert, args);
        }
        // The head exists because fromRows refuses an empty chain. Its evidence is checked before
        // the floor takes the license id from it.
        const LedgerRow& head = merged->rows.last();
        requireHeadEvidence(head);
        tx.execute(QStringLiteral("DELETE FROM dental_module_reader_floor WHERE tenant_namespace = ?"),
                   {merged->tenantNamespace});
        tx.execute(QStringLiteral("INSERT INTO dental_module_reader_floor (tenant_namespace, authority_mode, "
                                  "authority_certificate_id, registry_license_id, highest_revision, "
                                  "highest_manifest_hash) VALUES (?, ?, ?, ?, ?, ?)"),
                   {merged->tenantNamespace, head.authorityMode, head.authorityCertificateId, head.evidence.at(0),
                    SqlValue(qint64(head.revision)), head.manifestHash});
        // Replaces whatever manifest the restored database held, so that the setting and the
        // ledger head describe the same revision.
        tx.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings(key, value) VALUES(?, ?)"),
                   {kManifestSetting, merged->manifestText});
    });
}

std::optional<ClinicRestoreDentalManifest::Bundle> ClinicRestoreDentalManifest::snapshotOfflineBundle(Database& db)
{
    const std::optional<QString> text = readDeviceSetting(db, kBundleSetting);
    if (!text || text->isEmpty())
        return std::nullopt;
    // Loading is attempted for any non-empty text, so mergeOfflineBundle also fails on a restored
    // bundle that does not load, even if its tenant is not accepted.
    const std::optional<OfflineDentalAuthorityTrustAnchor> anchor = OfflineDentalAuthorityBundleStore::load(*text);
    if (!anchor)
        refuse("offline_dental_authority_bundle_invalid");
    return Bundle{*text, *anchor};
}

void ClinicRestoreDentalManifest::mergeOfflineBundle(Database& db, const QStringList& accepted,
                                                     const std::optional<Bundle>& live)
{
    const std::optional<Bundle> restored = snapshotOfflineBundle(db);
    // Done before the test for a live bundle, because without one nothing later would overwrite
    // the unaccepted bundle.
    if (restored && !accepted.contains(restored->anchor.tenantNamespace))
        db.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {kBundleSetting});
    if (!live)
        return;
    if (!accepted.contains(live->anchor.tenantNamespace))
        refuse("offline_dental_authority_bundle_tenant");
    // Roots are compared only when tenant and certificate both match. A restored bundle with
    // another certificate id is replaced without comparison.
    if (restored && restored->anchor.tenantNamespace == live->anchor.tenantNamespace
        && restored->anchor.certificateId == live->anchor.certificateId && !live->anchor.samePinnedRoot(restored->anchor))
        refuse("offline_dental_authority_bundle_conflict");
    db.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings(key, value) VALUES(?, ?)"), {kBundleSetting, live->text});
}
