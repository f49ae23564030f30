/*
 * Decodes a patient row into an allergy record and derives its state on demand from the list and
 * the flag. Decoding is all or nothing: each early return yields either the default record or an
 * available one without entries.
 */
#include "widgets/clinical/clinical_allergy_record.h"

#include "runtime/json_reader.h"
#include "runtime/text_utils.h"
#include "utils/value_text.h"

ClinicalAllergyRecord::ClinicalAllergyRecord(QStringList allergies, bool noKnownDrugAllergies, bool available)
    : _allergies(std::move(allergies)), _noKnownDrugAllergies(noKnownDrugAllergies), _available(available)
{
}

ClinicalAllergyRecord ClinicalAllergyRecord::fromPatientRow(const std::optional<JsonObject>& row)
{
    if (!row)
        return {};
    const JsonValue* stored = row->find(QStringLiteral("allergies"));
    if (!stored)
        return {};
    const QString text = ValueText::of(*stored);
    if (TextUtils::trim(text).isEmpty())
        return ClinicalAllergyRecord({}, false, true);
    const JsonReader::Result decoded = JsonReader::read(text.toUtf8());
    if (!decoded.ok() || !decoded.value.isArray())
        return {};
    QStringList allergies;
    for (const JsonValue& item : decoded.value.toArray()) {
        const QString* name = item.stringPtr();
        // One entry that is not text rejects the whole list, so a partial list never passes for
        // the full one: ["Penicillin", 5] gives the default record.
        if (!name)
            return {};
        const QString trimmed = TextUtils::trim(*name);
        if (trimmed.isEmpty())
            return {};
        allergies.append(trimmed);
    }
    const JsonValue* flag = row->find(QStringLiteral("no_known_drug_allergies"));
    const std::optional<std::int64_t> number = ValueText::parseInteger(flag ? ValueText::of(*flag) : QString());
    // Only the number 1 sets the flag; 0, 2 or text that does not parse leave it false.
    return ClinicalAllergyRecord(std::move(allergies), number.value_or(0) == 1, true);
}

ClinicalAllergyState ClinicalAllergyRecord::state() const
{
    // Listed allergies outrank the flag: a list with "Latex" and a flag of 1 is still known.
    if (!_allergies.isEmpty())
        return ClinicalAllergyState::known;
    return _noKnownDrugAllergies ? ClinicalAllergyState::noneKnown : ClinicalAllergyState::notRecorded;
}

bool ClinicalAllergyRecord::isPrescribingSafe() const
{
    // True once there is an answer, listed allergies included; the default record gives false
    // because its state is notRecorded.
    return !_allergies.isEmpty() || state() == ClinicalAllergyState::noneKnown;
}
