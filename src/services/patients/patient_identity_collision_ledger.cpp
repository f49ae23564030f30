/*
 * Keeps identity collisions and the rulings on them as key/value settings, so that a conflict
 * stays on record until someone decides it. An incoming row is tied to its origin by a
 * fingerprint: record stores the conflict with it, allow turns that record into a ruling, and
 * isAllowed looks for a ruling under the fingerprint of a later row. Both ends must therefore
 * build the fingerprint and the key alike, which is why they share originFingerprint and
 * allowedKeyFor.
 */
#include "services/patients/patient_identity_collision_ledger.h"

#include "runtime/json_writer.h"
#include "services/patients/patient_origin_guard.h"
#include "services/patients/patient_row_sql.h"
#include "services/security/crypto_primitives.h"
#include "storage/database.h"
#include "utils/value_text.h"

#include <algorithm>

namespace {

const QString kPrefix = QStringLiteral("patient_identity_collision_");
// This prefix begins with kPrefix, so a scan for records also meets the rulings and has to leave
// them out, as list does.
const QString kAllowed = QStringLiteral("patient_identity_collision_allowed_");

QString text(const SyncStoredRow& row, const QString& key)
{
    const SyncStoredValue& v = row.value(key);
    if (v.isNull() || v.isBlob())
        return QString();
    return ValueText::of(v.json());
}

}  // namespace

QString PatientIdentityCollisionLedger::originFingerprint(const SyncStoredRow& row)
{
    // The order of the fields and the separator are part of the fingerprint: changing either makes
    // rulings already stored stop matching.
    QStringList signals_;
    for (const QString& field : PatientOriginGuard::originFields())
        signals_.append(PatientOriginGuard::originSignal(row.value(field)));
    return QString::fromLatin1(CryptoPrimitives::sha256(signals_.join(u'|').toUtf8()).toHex().left(16));
}

QString PatientIdentityCollisionLedger::allowedKeyFor(const QString& number, const QString& fingerprint)
{
    return kAllowed + number + u'_' + fingerprint;
}

bool PatientIdentityCollisionLedger::isAllowed(Database& db, const QString& number, const SyncStoredRow& incoming)
{
    return PatientRowSql::setting(db, allowedKeyFor(number, originFingerprint(incoming))).has_value();
}

void PatientIdentityCollisionLedger::record(Database& db, const QString& number, const SyncStoredRow& incoming,
                                            const SyncStoredRow& stored, const QString& nowUtc)
{
    // A repeated collision replaces the names, creation times and origin but keeps the first
    // detection: recorded at T1 and again at T2, the record holds the T2 data with detected_at T1.
    QString detected = nowUtc;
    if (const auto old = PatientRowSql::setting(db, kPrefix + number))
        if (const auto earlier = PatientIdentityCollision::tryDecode(number, *old); earlier && !earlier->detectedAt.isEmpty())
            detected = earlier->detectedAt;
    const JsonObject value{
        {QStringLiteral("local_name"), text(stored, QStringLiteral("patient_name"))},
        {QStringLiteral("incoming_name"), text(incoming, QStringLiteral("patient_name"))},
        {QStringLiteral("local_created_at"), text(stored, QStringLiteral("created_at"))},
        {QStringLiteral("incoming_created_at"), text(incoming, QStringLiteral("created_at"))},
        {QStringLiteral("incoming_origin"), originFingerprint(incoming)},
        {QStringLiteral("detected_at"), detected},
    };
    PatientRowSql::putSetting(db, kPrefix + number, QString::fromUtf8(JsonWriter::write(JsonValue(value))));
}

void PatientIdentityCollisionLedger::allow(Database& db, const QString& number, const QString& nowUtc)
{
    db.transaction([&](Database& tx) {
        // Read before the removal, because the ruling's key needs the origin held inside the
        // record. The removal and the ruling belong to one transaction.
        const auto stored = PatientRowSql::setting(tx, kPrefix + number);
        PatientRowSql::removeSetting(tx, kPrefix + number);
        if (!stored)
            return;
        const auto collision = PatientIdentityCollision::tryDecode(number, *stored);
        // The ruling covers only the origin of the last recorded arrival. A record that does not
        // decode, or has no origin, is removed without leaving a ruling.
        if (collision && !collision->incomingOrigin.isEmpty())
            PatientRowSql::putSetting(tx, allowedKeyFor(number, collision->incomingOrigin), nowUtc);
    });
}

QList<PatientIdentityCollision> PatientIdentityCollisionLedger::list(Database& db)
{
    QList<PatientIdentityCollision> out;
    // LIKE ignores ASCII case, so the prefix is checked again here, case-sensitively.
    for (const auto& row : db.query(QStringLiteral("SELECT key, value FROM device_settings WHERE key LIKE "
                                                   "'patient\\_identity\\_collision\\_%' ESCAPE '\\'"))) {
        const QString key = row.at(0).toText();
        if (!key.startsWith(kPrefix) || key.startsWith(kAllowed))
            continue;
        if (auto collision = PatientIdentityCollision::tryDecode(key.mid(kPrefix.size()), row.at(1).toText()))
            out.append(std::move(*collision));
    }
    // The times are compared as text, so the order is chronological only while they share one
    // sortable format. A record with an empty detected_at goes last.
    std::sort(out.begin(), out.end(), [](const PatientIdentityCollision& a, const PatientIdentityCollision& b) {
        return a.detectedAt > b.detectedAt;
    });
    return out;
}
