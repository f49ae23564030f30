/*
 * Rebuilds a collision record from a number and the JSON text stored for it, answering none for
 * text it cannot use, so that the ledger can pass over a damaged record instead of failing.
 */
#include "services/patients/patient_identity_collision.h"

#include "runtime/json_reader.h"
#include "utils/value_text.h"

std::optional<PatientIdentityCollision> PatientIdentityCollision::tryDecode(const QString& patientNumber,
                                                                           const QString& value)
{
    if (patientNumber.isEmpty() || value.isEmpty())
        return std::nullopt;
    const auto r = JsonReader::read(value.toUtf8());
    if (!r.ok() || !r.value.isObject())
        return std::nullopt;
    const JsonObject o = r.value.toObject();
    const auto member = [&o](const char* key) { return ValueText::of(o.value(QString::fromLatin1(key))); };
    // The aggregate is filled by position, so this order must match the struct's declaration; all
    // seven fields are QString, and a swapped pair would still compile.
    return PatientIdentityCollision{patientNumber,
                                    member("local_name"),
                                    member("incoming_name"),
                                    member("local_created_at"),
                                    member("incoming_created_at"),
                                    member("incoming_origin"),
                                    member("detected_at")};
}
