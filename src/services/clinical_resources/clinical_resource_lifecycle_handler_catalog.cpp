/*
 * Binds handlers under capability and id and finds them again by that key. Construction asks each
 * provider once and throws at the first bad reference, so no partly filled catalogue results. A
 * fixed handler may answer differently later, which is why check() asks again.
 */
#include "services/clinical_resources/clinical_resource_lifecycle_handler_catalog.h"

#include "services/clinical_resources/clinical_lifecycle_coverage_exception.h"

QString ClinicalResourceLifecycleHandlerReference::key() const
{
    // With the capability in the key, one id can serve several capabilities without counting as a
    // duplicate.
    return clinicalValueName(handler.capability()) + u'|' + handlerId;
}

ClinicalResourceLifecycleHandlerCatalog::ClinicalResourceLifecycleHandlerCatalog(
    const QList<ClinicalResourceLifecycleHandlerReference>& references)
{
    for (const auto& reference : references) {
        if (reference.handlerId.isEmpty())
            throw ClinicalLifecycleCoverageException({QStringLiteral("empty-handler-id")});
        const QString key = reference.key();
        // Resolved only to prove that there is a provider; the value is dropped and the reference
        // itself is stored.
        std::any provider;
        try {
            provider = reference.handler.resolveProvider();
        } catch (const ClinicalLifecycleCoverageException&) {
            // Has to stand before the catch-all, which would replace the original issues with
            // "unresolvable-handler:".
            throw;
        } catch (...) {
            throw ClinicalLifecycleCoverageException({QStringLiteral("unresolvable-handler:") + key});
        }
        if (!provider.has_value())
            throw ClinicalLifecycleCoverageException({QStringLiteral("null-handler-provider")});
        if (_byKey.contains(key))
            throw ClinicalLifecycleCoverageException({QStringLiteral("duplicate-handler:") + key});
        _byKey.insert(key, _references.size());
        _references.append(reference);
    }
}

const ClinicalResourceLifecycleHandlerReference* ClinicalResourceLifecycleHandlerCatalog::resolveKey(
    const QString& key) const
{
    const auto it = _byKey.constFind(key);
    return it == _byKey.constEnd() ? nullptr : &_references[*it];
}

const ClinicalResourceLifecycleHandlerReference* ClinicalResourceLifecycleHandlerCatalog::resolve(
    ClinicalResourceLifecycleCapability capability, const QString& handlerId) const
{
    return resolveKey(clinicalValueName(capability) + u'|' + handlerId);
}

ClinicalResourceLifecycleHandlerCatalog::Resolution ClinicalResourceLifecycleHandlerCatalog::check(
    const ClinicalResourceLifecycleHandlerRequirement& requirement) const
{
    const auto* reference = resolveKey(requirement.key());
    if (!reference)
        return Resolution::missing;
    try {
        return reference->handler.resolveProvider().has_value() ? Resolution::met : Resolution::unresolvable;
    } catch (...) {
        // A throw becomes a result, so requireComplete can go on and list the remaining handlers.
        return Resolution::unresolvable;
    }
}
