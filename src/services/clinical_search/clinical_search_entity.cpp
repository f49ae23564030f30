/*
 * Converts record kinds to the text names used for them and back, with the reverse lookup testing
 * wireName's own output so that the two directions agree.
 */
#include "services/clinical_search/clinical_search_entity.h"

QString ClinicalSearchEntityWire::wireName(ClinicalSearchEntity entity)
{
    switch (entity) {
    case ClinicalSearchEntity::patient: return QStringLiteral("patient");
    case ClinicalSearchEntity::bill: return QStringLiteral("bill");
    case ClinicalSearchEntity::appointment: return QStringLiteral("appointment");
    case ClinicalSearchEntity::document: return QStringLiteral("document");
    case ClinicalSearchEntity::message: return QStringLiteral("message");
    }
    // Reached only by a value outside the five enumerators, such as one cast from 7, which is thus
    // named as a patient.
    return QStringLiteral("patient");
}

std::optional<ClinicalSearchEntity> ClinicalSearchEntityWire::fromWire(const QString& wire)
{
    for (auto e : {ClinicalSearchEntity::patient, ClinicalSearchEntity::bill, ClinicalSearchEntity::appointment,
                   ClinicalSearchEntity::document, ClinicalSearchEntity::message})
        if (wire == wireName(e))
            return e;
    return std::nullopt;
}
