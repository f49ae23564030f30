/*
 * Creates the approval receipt ledger and rebuilds it when its primary key is still the older one
 * without the receipt hash. The rebuild first checks each stored row against the receipt text it
 * carries, then copies the rows into a new table. Installing can be repeated: once the key has its
 * current form the rebuild is skipped, and the index is created only if absent.
 */
#include "services/sync/dental_c18_approval_receipt_store.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/sync/dental_c18_approval_receipt_codec.h"
#include "storage/database.h"

#include <QRegularExpression>
#include <algorithm>
#include <vector>

namespace {

// With the receipt hash in the primary key, two different receipts may share a revision. The extra
// unique constraint keeps one receipt hash from appearing under two revisions of the same tenant
// and scope.
const QString kColumns = QStringLiteral(
    "tenant_namespace TEXT NOT NULL CHECK (typeof(tenant_namespace) = 'text' AND length(tenant_namespace) BETWEEN 1 "
    "AND 128 AND trim(tenant_namespace) = tenant_namespace), "
    "scope TEXT NOT NULL CHECK (scope = 'dental.core.c18'), "
    "revision INTEGER NOT NULL CHECK (typeof(revision) = 'integer' AND revision BETWEEN 1 AND 9007199254740991), "
    "receipt_id TEXT NOT NULL CHECK (length(receipt_id) BETWEEN 1 AND 128), "
    "receipt_hash TEXT NOT NULL CHECK (length(receipt_hash) = 64 AND receipt_hash NOT GLOB '*[^0-9a-f]*'), "
    "evidence_digest TEXT NOT NULL CHECK (length(evidence_digest) = 64 AND evidence_digest NOT GLOB '*[^0-9a-f]*'), "
    "clinical_decision TEXT NOT NULL CHECK (clinical_decision IN ('pending', 'approved', 'revoked')), "
    "legal_decision TEXT NOT NULL CHECK (legal_decision IN ('pending', 'approved', 'revoked')), "
    "issued_at_utc_ms INTEGER NOT NULL CHECK (issued_at_utc_ms BETWEEN 1 AND 9007199254740991), "
    "valid_until_utc_ms INTEGER NOT NULL CHECK (valid_until_utc_ms > issued_at_utc_ms AND valid_until_utc_ms BETWEEN 1 "
    "AND 9007199254740991), "
    "canonical_receipt TEXT NOT NULL CHECK (length(canonical_receipt) BETWEEN 1 AND 16384), "
    "PRIMARY KEY (tenant_namespace, scope, revision, receipt_hash), UNIQUE (tenant_namespace, scope, receipt_hash)");

const QString kTable = QStringLiteral("dental_c18_approval_receipt_ledger");
// The order fixes the column numbers used in validateLegacyRows, from 0 for the tenant to 10 for
// the canonical receipt. The copy uses the same list on both sides, so the values land in their
// own columns.
const QString kColumnList = QStringLiteral(
    "tenant_namespace, scope, revision, receipt_id, receipt_hash, evidence_digest, clinical_decision, legal_decision, "
    "issued_at_utc_ms, valid_until_utc_ms, canonical_receipt");

[[noreturn]] void invalidData() { throw FormatError(QStringLiteral("C18 approval legacy rows contain invalid data.")); }
[[noreturn]] void invalidReceipt()
{
    throw FormatError(QStringLiteral("C18 approval legacy rows contain an invalid canonical receipt."));
}

bool isHash(const SqlValue& v)
{
    static const QRegularExpression hash(QStringLiteral("^[0-9a-f]{64}$"));
    return v.type() == SqlValue::Type::Text && hash.match(v.text()).hasMatch();
}
bool isText(const SqlValue& v, qsizetype min, qsizetype max)
{
    return v.type() == SqlValue::Type::Text && v.text().size() >= min && v.text().size() <= max;
}
bool isSafeInteger(const SqlValue& v)
{
    return v.type() == SqlValue::Type::Integer && v.integer() >= 1 && v.integer() <= 9007199254740991LL;
}
bool isDecision(const SqlValue& v)
{
    return v.type() == SqlValue::Type::Text
           && (v.text() == QStringLiteral("pending") || v.text() == QStringLiteral("approved")
               || v.text() == QStringLiteral("revoked"));
}

// Every legacy row must be a well-formed receipt row: its shape, and a canonical receipt that
// agrees with the row.
void validateLegacyRows(Database& db)
{
    // Works in two stages with different errors: first the shape of the columns, then their
    // agreement with the decoded receipt. One bad row stops the whole upgrade.
    for (const auto& row : db.query(QStringLiteral("SELECT ") + kColumnList + QStringLiteral(" FROM ") + kTable)) {
        const SqlValue& tenant = row.at(0);
        // The order of the tests matters: types are established before values are read, so the
        // comparison of issue time and expiry only sees integers.
        if (!isText(tenant, 1, 128) || TextUtils::trim(tenant.text()) != tenant.text()
            || row.at(1) != SqlValue(QStringLiteral("dental.core.c18")) || !isSafeInteger(row.at(2))
            || !isText(row.at(3), 1, 128) || !isHash(row.at(4)) || !isHash(row.at(5)) || !isDecision(row.at(6))
            || !isDecision(row.at(7)) || !isSafeInteger(row.at(8)) || !isSafeInteger(row.at(9))
            || row.at(8).integer() >= row.at(9).integer() || !isText(row.at(10), 1, 16384))
            invalidData();
        // The receipt must decode and agree with its row, its hash included.
        const std::optional<DentalC18ApprovalReceipt> receipt = DentalC18ApprovalReceiptCodec::tryDecode(row.at(10).text());
        // The hash is computed anew from the decoded receipt rather than taken from the row, so a
        // well-formed hash that belongs to another receipt is refused.
        if (!receipt || receipt->tenantNamespace != tenant.text() || receipt->scope != row.at(1).text()
            || receipt->revision != row.at(2).integer() || receipt->receiptId != row.at(3).text()
            || receipt->evidenceDigest != row.at(5).text()
            || DentalC18ApprovalDecisions::wireName(receipt->clinicalDecision) != row.at(6).text()
            || DentalC18ApprovalDecisions::wireName(receipt->legalDecision) != row.at(7).text()
            || receipt->issuedAt.millis() != row.at(8).integer() || receipt->validUntil.millis() != row.at(9).integer()
            || DentalC18ApprovalReceiptCodec::receiptHash(*receipt) != row.at(4).text())
            invalidReceipt();
    }
}

void migrateLegacyRevisionKey(Database& db)
{
    const auto columns = db.tableInfo(kTable);
    if (columns.isEmpty())
        return;
    // A key index of 0 marks a column outside the primary key. The others are sorted by their
    // position in the key, because the table may declare its columns in a different order.
    std::vector<std::pair<int, QString>> keyed;
    for (const auto& c : columns)
        if (c.primaryKeyIndex != 0)
            keyed.emplace_back(c.primaryKeyIndex, c.name);
    std::sort(keyed.begin(), keyed.end());
    QStringList key;
    for (const auto& [position, name] : keyed)
        key.append(name);
    // Only this exact key counts as legacy. The current key has receipt_hash as a fourth column,
    // so a table that is new or already rebuilt returns here.
    if (key.join(u',') != QStringLiteral("tenant_namespace,scope,revision"))
        return;
    // Runs before the first schema change, so a refused row leaves the legacy table under its own
    // name and with its contents intact.
    validateLegacyRows(db);
    // SQLite cannot change the primary key of an existing table, so the old table is moved aside,
    // a new one is created under the original name and filled, and the old one is dropped last.
    db.execute(QStringLiteral("ALTER TABLE dental_c18_approval_receipt_ledger RENAME TO "
                              "dental_c18_approval_receipt_ledger_legacy"));
    db.execute(QStringLiteral("CREATE TABLE ") + kTable + QStringLiteral(" (") + kColumns + u')');
    db.execute(QStringLiteral("INSERT INTO ") + kTable + QStringLiteral(" (") + kColumnList + QStringLiteral(") SELECT ")
               + kColumnList + QStringLiteral(" FROM dental_c18_approval_receipt_ledger_legacy"));
    db.execute(QStringLiteral("DROP TABLE dental_c18_approval_receipt_ledger_legacy"));
}

}  // namespace

void DentalC18ApprovalReceiptStore::installSchema(Database& db)
{
    // On a database with the legacy table this does nothing, since the name is taken; the old
    // layout stays in place for the next call to detect.
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS ") + kTable + QStringLiteral(" (") + kColumns + u')');
    migrateLegacyRevisionKey(db);
    // Must follow the rebuild. An index of this name on the legacy table moves along with the
    // rename and disappears with the drop, so creating it earlier would leave the new table
    // without one. The descending revision puts a tenant's newest receipts first.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_dental_c18_approval_head ON "
                              "dental_c18_approval_receipt_ledger(tenant_namespace, scope, revision DESC)"));
}
