/*
 * Maps scope types to two spellings by position: the wire name that is stored and parsed, and the
 * enumerator name for logs.
 */
#include "services/clinical_resources/clinical_resource_scope_type.h"

#include "runtime/enum_names.h"

namespace {
using T = ClinicalResourceScopeType;
// Both tables must follow the enum's declaration order. The fifth value, for example, is
// "treatment_plan" here and "treatmentPlan" in kNames; tryParseWire accepts only the first
// spelling.
constexpr EnumNames<T, ClinicalResourceScopeTypes::count> kWire({
    u"clinic", u"patient", u"provider", u"appointment", u"treatment_plan", u"laboratory_case", u"stock_item",
    u"stock_batch", u"stock_location", u"sterilizer", u"sterilization_cycle", u"instrument_set", u"household",
    u"financial_account",
});
constexpr EnumNames<T, ClinicalResourceScopeTypes::count> kNames({
    u"clinic", u"patient", u"provider", u"appointment", u"treatmentPlan", u"laboratoryCase", u"stockItem",
    u"stockBatch", u"stockLocation", u"sterilizer", u"sterilizationCycle", u"instrumentSet", u"household",
    u"financialAccount",
});
} // namespace

std::optional<ClinicalResourceScopeType> ClinicalResourceScopeTypes::tryParseWire(QStringView wire)
{
    return kWire.fromName(wire);
}

QString ClinicalResourceScopeTypes::wireName(ClinicalResourceScopeType type) { return kWire.name(type); }

QString ClinicalResourceScopeTypes::text(ClinicalResourceScopeType type)
{
    return QStringLiteral("ClinicalResourceScopeType.") + kNames.name(type);
}
