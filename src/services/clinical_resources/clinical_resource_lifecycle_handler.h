#pragma once

#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"

#include <QString>
#include <any>
#include <functional>

// One lifecycle handler: the capability it serves, the name of the handler class that bound
// it (what a consumer tells handlers of one capability apart by, for instance
// "ClinicalCanonicalWriterHandler") and its provider. Most handlers keep a provider value; the
// fixed ones answer a routine of their own each time they are asked.
class ClinicalResourceLifecycleHandler {
public:
    using Resolver = std::function<std::any()>;

    ClinicalResourceLifecycleHandler(ClinicalResourceLifecycleCapability capability, QString handlerClass,
                                     std::any provider);
    static ClinicalResourceLifecycleHandler fixed(ClinicalResourceLifecycleCapability capability, QString handlerClass,
                                                  Resolver resolver);

    ClinicalResourceLifecycleCapability capability() const { return _capability; }
    const QString& handlerClass() const { return _handlerClass; }
    // The provider; an empty value when the handler has none. May throw.
    std::any resolveProvider() const;

private:
    ClinicalResourceLifecycleCapability _capability;
    QString _handlerClass;
    std::any _provider;
    Resolver _resolver;
};

// One handler that a dictionary entry requires.
struct ClinicalResourceLifecycleHandlerRequirement {
    ClinicalResourceLifecycleCapability capability;
    QString handlerId;

    bool operator==(const ClinicalResourceLifecycleHandlerRequirement&) const = default;
    // "<capability name>|<handler id>".
    QString key() const;
};
