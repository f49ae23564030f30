#pragma once

#include "services/clinical_resources/dental_vocabulary.h"

#include <QString>
#include <QStringList>
#include <optional>

// The three schemas that only module "dental.relationships" carries, the kind of record each
// names, and their event kinds ("recorded", "corrected", "entered_in_error").
class PatientExperienceResourceTypes {
public:
    static inline const QString ModuleId = QStringLiteral("dental.relationships");
    static inline const QString RelationshipSchema = QStringLiteral("dental.patient_relationship_event.v1");
    static inline const QString GuardianSchema = QStringLiteral("dental.guardian_authority_event.v1");
    static inline const QString FinancialSchema = QStringLiteral("dental.financial_guarantor_event.v1");

    PatientExperienceResourceTypes() = delete;

    static bool isReserved(const QString& schemaName) { return kindOf(schemaName).has_value(); }
    static std::optional<PatientExperienceResourceKind> kindOf(const QString& schemaName);
    static bool isKnownEventKind(const QString& kind);
};
