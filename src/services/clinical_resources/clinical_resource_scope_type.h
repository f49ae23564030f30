#pragma once

#include <QString>
#include <QStringView>
#include <optional>

// The kinds of owner a clinical resource is scoped to, in declaration order; "scope_type"
// carries the wire name.
enum class ClinicalResourceScopeType {
    clinic,
    patient,
    provider,
    appointment,
    treatmentPlan,
    laboratoryCase,
    stockItem,
    stockBatch,
    stockLocation,
    sterilizer,
    sterilizationCycle,
    instrumentSet,
    household,
    financialAccount,
};

class ClinicalResourceScopeTypes {
public:
    static constexpr int count = 14;
    // The first value whose wire name equals the text exactly, or nothing.
    static std::optional<ClinicalResourceScopeType> tryParseWire(QStringView wire);
    static QString wireName(ClinicalResourceScopeType type);
    // "ClinicalResourceScopeType." and the value's name (logs only).
    static QString text(ClinicalResourceScopeType type);
};

// A resource's scope: its type and the id of its owner.
struct ClinicalResourceScope {
    ClinicalResourceScopeType type = ClinicalResourceScopeType::clinic;
    QString id;
    bool operator==(const ClinicalResourceScope&) const = default;
};
