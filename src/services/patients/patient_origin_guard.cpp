/*
 * Compares the origin fields of two patient rows as trimmed text, where a missing signal proves
 * nothing.
 */
#include "services/patients/patient_origin_guard.h"

#include "runtime/text_utils.h"

const QStringList& PatientOriginGuard::originFields()
{
    static const QStringList fields = {QStringLiteral("created_at"), QStringLiteral("created_by_device")};
    return fields;
}

QString PatientOriginGuard::originSignal(const SyncStoredValue& value)
{
    if (value.isBlob() || !value.json().isString())
        return QString();
    return TextUtils::trim(value.json().toString());
}

bool PatientOriginGuard::hasIndependentOrigin(const SyncStoredRow& stored, const SyncStoredRow& incoming)
{
    for (const QString& field : originFields()) {
        const QString x = originSignal(stored.value(field));
        const QString y = originSignal(incoming.value(field));
        // A time against a blank is skipped, but devices "d1" and "d2" differ and give true even
        // when the times are equal.
        if (!x.isEmpty() && !y.isEmpty() && x != y)
            return true;
    }
    return false;
}
