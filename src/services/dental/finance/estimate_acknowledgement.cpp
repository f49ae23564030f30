/*
 * Checks, reads and writes the acknowledgement of an estimate. The constructor enforces the rules
 * on the values, so an object built in code and one read from JSON meet the same limits. fromJson
 * first checks keys, types and names, then hands the fields to that constructor; toJson writes the
 * same eleven keys back. The order of the checks decides which code is reported when several
 * things are wrong.
 */
#include "services/dental/finance/estimate_acknowledgement.h"

#include "runtime/format_error.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/dental/finance/finance_value.h"

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

void requireText(const QString& text, qsizetype maxCodePoints)
{
    if (!FinanceValue::isBoundedText(text, maxCodePoints))
        refuse("estimate_acknowledgement_text_invalid");
}

} // namespace

QString EstimateAcknowledgement::wireText(EstimateRespondentRole role)
{
    switch (role) {
    case EstimateRespondentRole::patient: return QStringLiteral("patient");
    case EstimateRespondentRole::guardian: return QStringLiteral("guardian");
    case EstimateRespondentRole::representative: return QStringLiteral("representative");
    }
    // Reached only by a number cast into the enum that matches none of its names; the result is a
    // null string.
    return {};
}

QString EstimateAcknowledgement::wireText(EstimateCaptureMethod method)
{
    switch (method) {
    case EstimateCaptureMethod::staffRecordedInPerson: return QStringLiteral("staff_recorded_in_person");
    case EstimateCaptureMethod::staffRecordedTelephone: return QStringLiteral("staff_recorded_telephone");
    }
    return {};
}

EstimateAcknowledgement::EstimateAcknowledgement(Fields fields) : _f(std::move(fields))
{
    requireText(_f.revisionResourceId, 128);
    requireText(_f.respondentName, 240);
    // The hash and the amount tie the acknowledgement to one state of the estimate, so a malformed
    // hash or a negative total is refused with the same code. A total of 0 is accepted.
    if (!FinanceValue::isContentHash(_f.snapshotHash) || _f.amount.paise() < 0)
        refuse("estimate_acknowledgement_binding_invalid");
    // Anyone but the patient must say on what basis they act. A guardian with no basis is refused
    // as invalid text, while a patient with a basis, even an empty one, is refused as unexpected.
    if (_f.respondentRole != EstimateRespondentRole::patient) {
        if (!_f.relationshipBasis)
            refuse("estimate_acknowledgement_text_invalid");
        requireText(*_f.relationshipBasis, 512);
    } else if (_f.relationshipBasis) {
        refuse("estimate_acknowledgement_basis_unexpected");
    }
    // Called for its exception alone: a capture time that cannot be written as a timestamp is
    // refused now instead of later in toJson.
    ClinicalResourceCodec::formatTimestamp(_f.capturedAt);
}

EstimateAcknowledgement EstimateAcknowledgement::fromJson(const JsonObject& json)
{
    static const QStringList keys{
        QStringLiteral("revision_resource_id"), QStringLiteral("snapshot_hash"),     QStringLiteral("currency"),
        QStringLiteral("total_paise"),          QStringLiteral("respondent_name"),   QStringLiteral("respondent_role"),
        QStringLiteral("relationship_basis"),   QStringLiteral("statement_version"), QStringLiteral("statement"),
        QStringLiteral("capture_method"),       QStringLiteral("captured_at_utc")};
    // Exactly these keys, no more and no fewer, so the lookups below find each of them; an absent
    // basis must be present as null.
    if (!FinanceValue::hasExactKeys(json, keys))
        refuse("estimate_acknowledgement_keys_invalid");
    const auto at = [&json](const char* key) -> const JsonValue& { return json.value(QString::fromLatin1(key)); };
    const JsonValue& basis = at("relationship_basis");
    // The statement must match the current wording and version exactly. Changing either constant
    // makes fromJson refuse acknowledgements stored with the old one.
    if (!at("total_paise").isInteger() || !at("statement_version").isInteger()
        || at("statement_version").toInteger() != StatementVersion || FinanceValue::text(json, keys[8]) != Statement
        || !(basis.isNull() || basis.isString()))
        refuse("estimate_acknowledgement_fields_invalid");

    const JsonValue& role = at("respondent_role");
    const JsonValue& method = at("capture_method");
    if (!role.isString() || !method.isString())
        refuse("estimate_acknowledgement_type_invalid");
    Fields f;
    bool named = false;
    // Compared with the output of wireText, so that reading and writing share one spelling. A new
    // role must be added to this list as well as to the switch, or it could be written but not
    // read back.
    for (const EstimateRespondentRole r :
         {EstimateRespondentRole::patient, EstimateRespondentRole::guardian, EstimateRespondentRole::representative})
        if (wireText(r) == *role.stringPtr()) {
            f.respondentRole = r;
            named = true;
        }
    if (!named)
        refuse("estimate_acknowledgement_enum_invalid");
    // Reset, since the flag is still true from the role; without this an unknown capture method
    // would pass as the default one.
    named = false;
    for (const EstimateCaptureMethod m :
         {EstimateCaptureMethod::staffRecordedInPerson, EstimateCaptureMethod::staffRecordedTelephone})
        if (wireText(m) == *method.stringPtr()) {
            f.captureMethod = m;
            named = true;
        }
    if (!named)
        refuse("estimate_acknowledgement_enum_invalid");

    const JsonValue& captured = at("captured_at_utc");
    if (!captured.isString())
        refuse("estimate_acknowledgement_type_invalid");
    const std::optional<Instant> instant = ClinicalResourceCodec::parseTimestamp(*captured.stringPtr());
    if (!instant)
        refuse("estimate_acknowledgement_time_invalid");
    f.capturedAt = *instant;

    const JsonValue& revision = at("revision_resource_id");
    const JsonValue& hash = at("snapshot_hash");
    const JsonValue& currency = at("currency");
    if (!revision.isString() || !hash.isString() || !currency.isString())
        refuse("estimate_acknowledgement_type_invalid");
    // Built before the name's type is checked, so a refusal by MoneyAmount is reported ahead of a
    // name that is not a string.
    f.amount = MoneyAmount(currency.toString(), at("total_paise").toInteger());
    const JsonValue& name = at("respondent_name");
    if (!name.isString())
        refuse("estimate_acknowledgement_type_invalid");
    f.revisionResourceId = revision.toString();
    f.snapshotHash = hash.toString();
    f.respondentName = name.toString();
    // Null leaves the basis unset; whether that is allowed depends on the role and is decided in
    // the constructor.
    if (basis.isString())
        f.relationshipBasis = basis.toString();
    return EstimateAcknowledgement(std::move(f));
}

void EstimateAcknowledgement::validateRecordedAt(Instant recordedAt) const
{
    ClinicalResourceCodec::formatTimestamp(recordedAt);
    // Equal times pass: captured and recorded at 10:00:00 is accepted, recorded at 09:59:59 is
    // refused.
    if (_f.capturedAt > recordedAt)
        refuse("estimate_acknowledgement_capture_in_future");
}

JsonObject EstimateAcknowledgement::toJson() const
{
    // The basis is written as null when unset, not left out, because fromJson requires its key.
    // The statement and its version come from the constants, which the object does not store.
    return JsonObject{{"revision_resource_id", _f.revisionResourceId},
                      {"snapshot_hash", _f.snapshotHash},
                      {"currency", _f.amount.currency()},
                      {"total_paise", _f.amount.paise()},
                      {"respondent_name", _f.respondentName},
                      {"respondent_role", wireText(_f.respondentRole)},
                      {"relationship_basis", _f.relationshipBasis ? JsonValue(*_f.relationshipBasis) : JsonValue()},
                      {"statement_version", StatementVersion},
                      {"statement", Statement},
                      {"capture_method", wireText(_f.captureMethod)},
                      {"captured_at_utc", ClinicalResourceCodec::formatTimestamp(_f.capturedAt)}};
}
