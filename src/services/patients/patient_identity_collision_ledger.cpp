#include "services/patients/patient_identity_collision_ledger.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "services/patients/patient_row_sql.h"
#include "services/security/crypto_primitives.h"
#include "storage/database.h"
#include "utils/value_text.h"

#include <algorithm>

namespace {

const QString kPrefix = QStringLiteral("patient_identity_collision_");
const QString kAllowed = QStringLiteral("patient_identity_collision_allowed_");

QString text(const SyncStoredRow& row, const QString& key)
{
    const SyncStoredValue& v = row.value(key);
    if (v.isNull() || v.isBlob())
        return QString();
    return ValueText::of(v.json());
}

std::optional<JsonObject> decode(const QString& value)
{
    const auto r = JsonReader::read(value.toUtf8());
    if (!r.ok() || !r.value.isObject())
        return std::nullopt;
    return r.value.toObject();
}

}  // namespace

QString PatientIdentityCollisionLedger::originSignal(const SyncStoredValue& value)
{
    if (value.isBlob() || !value.json().isString())
        return QString();
    return TextUtils::trim(value.json().toString());
}

const QStringList& PatientIdentityCollisionLedger::originFields()
{
    static const QStringList fields = {QStringLiteral("created_at"), QStringLiteral("created_by_device")};
    return fields;
}

bool PatientIdentityCollisionLedger::hasIndependentOrigin(const SyncStoredRow& stored, const SyncStoredRow& incoming)
{
    for (const QString& field : originFields()) {
        const QString x = originSignal(stored.value(field));
        const QString y = originSignal(incoming.value(field));
        if (!x.isEmpty() && !y.isEmpty() && x != y)
            return true;
    }
    return false;
}

QString PatientIdentityCollisionLedger::originFingerprint(const SyncStoredRow& row)
{
    QStringList signals_;
    for (const QString& field : originFields())
        signals_.append(originSignal(row.value(field)));
    return QString::fromLatin1(CryptoPrimitives::sha256(signals_.join(u'|').toUtf8()).toHex().left(16));
}

bool PatientIdentityCollisionLedger::isAllowed(Database& db, const QString& number, const SyncStoredRow& incoming)
{
    return PatientRowSql::setting(db, kAllowed + number + u'_' + originFingerprint(incoming)).has_value();
}

void PatientIdentityCollisionLedger::record(Database& db, const QString& number, const SyncStoredRow& incoming,
                                            const SyncStoredRow& stored, const QString& nowUtc)
{
    QString detected = nowUtc;
    if (const auto old = PatientRowSql::setting(db, kPrefix + number))
        if (const auto o = decode(*old); o && o->value(QStringLiteral("detected_at")).isString())
            detected = o->value(QStringLiteral("detected_at")).toString();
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
        const auto stored = PatientRowSql::setting(tx, kPrefix + number);
        PatientRowSql::removeSetting(tx, kPrefix + number);
        if (!stored)
            return;
        const auto o = decode(*stored);
        if (!o)
            return;
        const QString origin = o->value(QStringLiteral("incoming_origin")).toString();
        if (!origin.isEmpty())
            PatientRowSql::putSetting(tx, kAllowed + number + u'_' + origin, nowUtc);
    });
}

QList<PatientIdentityCollisionLedger::Collision> PatientIdentityCollisionLedger::list(Database& db)
{
    QList<Collision> out;
    for (const auto& row : db.query(QStringLiteral("SELECT key, value FROM device_settings WHERE key LIKE "
                                                   "'patient\\_identity\\_collision\\_%' ESCAPE '\\'"))) {
        const QString key = row.at(0).toText();
        if (key.startsWith(kAllowed))
            continue;
        const auto o = decode(row.at(1).toText());
        if (!o)
            continue;
        out.append({key.mid(kPrefix.size()), o->value(QStringLiteral("local_name")).toString(),
                    o->value(QStringLiteral("incoming_name")).toString(),
                    o->value(QStringLiteral("local_created_at")).toString(),
                    o->value(QStringLiteral("incoming_created_at")).toString(),
                    o->value(QStringLiteral("incoming_origin")).toString(),
                    o->value(QStringLiteral("detected_at")).toString()});
    }
    std::sort(out.begin(), out.end(), [](const Collision& a, const Collision& b) { return a.detectedAt > b.detectedAt; });
    return out;
}
