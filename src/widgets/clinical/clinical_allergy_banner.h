#pragma once

#include "widgets/clinical/clinical_allergy_record.h"
#include "widgets/clinical/clinical_card.h"

class ClinicalTextLabel;

// The "Allergies" card at the top of the prescription and visit-note screens.
class ClinicalAllergyBanner : public ClinicalCard {
    Q_OBJECT
public:
    ClinicalAllergyBanner(const ClinicalAllergyRecord& record, ClinicalAllergyAvailability availability, QWidget* parent = nullptr);

    void setRecord(const ClinicalAllergyRecord& record, ClinicalAllergyAvailability availability);
    QString text() const;

    // The tone and text for an answer.
    static ClinicalCardTone toneFor(const ClinicalAllergyRecord& record, ClinicalAllergyAvailability availability);
    static QString textFor(const ClinicalAllergyRecord& record, ClinicalAllergyAvailability availability);

private:
    ClinicalTextLabel* _label;
};
