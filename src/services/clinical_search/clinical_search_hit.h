#pragma once

#include "services/clinical_search/clinical_search_entity.h"

#include <QString>

// One hit of the clinical search or of a patient's timeline, read from its index row.
struct ClinicalSearchHit {
    ClinicalSearchEntity entity = ClinicalSearchEntity::patient;
    QString entityId;
    QString patientId;
    QString title;
    QString subtitle;
    QString occurredAt;

    bool operator==(const ClinicalSearchHit&) const = default;
};
