/*
 * Shows a patient's drug-allergy answer as a card whose tone and text come from the same two
 * inputs, the availability and the record. The constructor builds the label and then goes through
 * setRecord, which can be called again whenever the answer changes and updates tone and text
 * together. Both mappings are static and keep nothing, so they can be used without a banner.
 */
#include "widgets/clinical/clinical_allergy_banner.h"

#include "theme/app_theme.h"
#include "widgets/clinical/clinical_text_label.h"

ClinicalAllergyBanner::ClinicalAllergyBanner(const ClinicalAllergyRecord& record, ClinicalAllergyAvailability availability, QWidget* parent)
    : ClinicalCard(nullptr, parent),
      _label(new ClinicalTextLabel(QString(), [](const AppTheme& t) { return t.textTheme.bodyMedium; }))
{
    setTitle(QStringLiteral("Allergies"));
    setPadding(QMargins(16, 16, 16, 16));
    setChild(_label);
    setRecord(record, availability);
}

void ClinicalAllergyBanner::setRecord(const ClinicalAllergyRecord& record, ClinicalAllergyAvailability availability)
{
    setTone(toneFor(record, availability));
    _label->setText(textFor(record, availability));
}

QString ClinicalAllergyBanner::text() const { return _label->text(); }

ClinicalCardTone ClinicalAllergyBanner::toneFor(const ClinicalAllergyRecord& record, ClinicalAllergyAvailability availability)
{
    // Availability is decided before the record is looked at: a default record has the state
    // notRecorded, so while loading it would otherwise show a warning instead of the info tone.
    switch (availability) {
    case ClinicalAllergyAvailability::loading: return ClinicalCardTone::info;
    case ClinicalAllergyAvailability::unavailable: return ClinicalCardTone::warning;
    case ClinicalAllergyAvailability::ready: break;
    }
    switch (record.state()) {
    case ClinicalAllergyState::notRecorded: return ClinicalCardTone::warning;
    case ClinicalAllergyState::noneKnown: return ClinicalCardTone::info;
    case ClinicalAllergyState::known: return ClinicalCardTone::danger;
    }
    // Reached only by a value outside the enumerators, which then gets the warning tone rather
    // than the calmer info.
    return ClinicalCardTone::warning;
}

QString ClinicalAllergyBanner::textFor(const ClinicalAllergyRecord& record, ClinicalAllergyAvailability availability)
{
    switch (availability) {
    case ClinicalAllergyAvailability::loading:
        return QStringLiteral("Checking the allergy record. Prescribing and dispensing are disabled until it is available.");
    case ClinicalAllergyAvailability::unavailable:
        return QStringLiteral("Allergy record unavailable. Verify allergies before prescribing or dispensing.");
    case ClinicalAllergyAvailability::ready: break;
    }
    switch (record.state()) {
    case ClinicalAllergyState::notRecorded:
        return QStringLiteral("Not recorded. Ask before prescribing or dispensing and record the answer before saving.");
    case ClinicalAllergyState::noneKnown: return QStringLiteral("No known drug allergies recorded.");
    // The state is known only for a non-empty list, so the text is never blank here; two entries
    // read like "Penicillin, Latex".
    case ClinicalAllergyState::known: return record.allergies().join(QStringLiteral(", "));
    }
    return QString();
}
