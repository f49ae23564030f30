/*
 * Keeps a constant table of how each projection is owned and builds a dispatcher on the strength
 * of it. The table is filled on first use and shared from then on; lookups scan it and hand out
 * copies. A dispatcher is made only after the gallery entry has been found and seen to be durable.
 */
#include "services/clinical_resources/clinical_resource_projection_ownership_catalog.h"

const QList<ClinicalResourceProjectionOwnershipEntry>& ClinicalResourceProjectionOwnershipCatalog::entries()
{
    // A function-local static is initialised once, even with concurrent first callers, so the
    // returned reference stays valid for later calls.
    static const QList<ClinicalResourceProjectionOwnershipEntry> list = [] {
        using K = ClinicalResourceProjectionOwnershipKind;
        QList<ClinicalResourceProjectionOwnershipEntry> l;
        l.append({QStringLiteral("dental-image-gallery-v1"), K::durable,
                  QStringLiteral("clinical_resource_reader_health")});
        for (const char* id :
             {"dental-chart-v1", "dental-plan-v1", "inventory-ledger-deterministic-v1",
              "periodontal-prevention-deterministic-v1", "periodontal-risk-deterministic-v1",
              "periodontal-exam-deterministic-v1", "endodontic-projection-v1", "implant-projection-v1",
              "lab-case-projection-v1", "orthodontic-projection-v1", "paediatric-projection-v1",
              "screening-batch-projection-v1", "pathology-projection-v1", "prosthodontic-projection-v1",
              "surgical-projection-v1", "dental-role-bundle-projection-v1", "dental-provider-profile-projection-v1",
              "dental-provider-schedule-projection-v1", "patient-experience-relationship-projection-v1",
              "patient-experience-guardian-projection-v1", "patient-experience-financial-projection-v1",
              "dental-operatory-projection-v1", "finance-estimate-projection-v1", "financial-ledger-projection-v1"})
            l.append({QString::fromLatin1(id), K::pureFoldNoTarget, std::nullopt});
        l.append({QStringLiteral("imaging-metadata-reader-only-v1"), K::readerOnly, std::nullopt});
        return l;
    }();
    return list;
}

std::optional<ClinicalResourceProjectionOwnershipEntry> ClinicalResourceProjectionOwnershipCatalog::resolve(
    const QString& projectionId)
{
    // The match is exact and case-sensitive; an id that is not listed, such as an empty one, ends
    // in nullopt.
    for (const auto& entry : entries())
        if (entry.projectionId == projectionId)
            return entry;
    return std::nullopt;
}

std::optional<ClinicalResourceProjectionDispatcher> ClinicalResourceProjectionOwnershipCatalog::dispatcherFor(
    ClinicalResourceProjectionDispatcher::Decode decode, const QSet<QString>& tenantNamespaces, int pageSize)
{
    const auto entry = resolve(QStringLiteral("dental-image-gallery-v1"));
    // Ties the dispatcher to the table: if the gallery entry were dropped or given another kind,
    // callers would get nothing here.
    if (!entry || entry->kind != ClinicalResourceProjectionOwnershipKind::durable)
        return std::nullopt;
    return ClinicalResourceProjectionDispatcher::readerHealth(std::move(decode), pageSize, tenantNamespaces);
}
