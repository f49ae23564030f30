#pragma once

#include "services/clinical_resources/clinical_resource_lifecycle_handler.h"

#include <QHash>
#include <QList>
#include <QString>

// A handler bound under an id. Its key is the handler's capability name, "|" and the id
// ("validator|dental-core-writer-gated-v1").
struct ClinicalResourceLifecycleHandlerReference {
    QString handlerId;
    ClinicalResourceLifecycleHandler handler;

    QString key() const;
};

// The handlers of the lifecycle, by key, in the order they were bound. Immutable once built.
class ClinicalResourceLifecycleHandlerCatalog {
public:
    // ClinicalLifecycleCoverageException with one issue: "empty-handler-id",
    // "null-handler-provider", "unresolvable-handler:<key>" (a provider that threw anything but a
    // coverage exception, which passes through as it is) or "duplicate-handler:<key>".
    explicit ClinicalResourceLifecycleHandlerCatalog(const QList<ClinicalResourceLifecycleHandlerReference>& references);

    const ClinicalResourceLifecycleHandlerReference* resolve(ClinicalResourceLifecycleCapability capability,
                                                             const QString& handlerId) const;
    const ClinicalResourceLifecycleHandlerReference* resolveKey(const QString& key) const;
    // In binding order.
    const QList<ClinicalResourceLifecycleHandlerReference>& references() const { return _references; }
    qsizetype size() const { return _references.size(); }

    // How a required handler stands: bound with a provider, not bound, or bound with a
    // provider that is empty or throws.
    enum class Resolution { met, missing, unresolvable };
    Resolution check(const ClinicalResourceLifecycleHandlerRequirement& requirement) const;

private:
    QList<ClinicalResourceLifecycleHandlerReference> _references;
    QHash<QString, qsizetype> _byKey;
};
