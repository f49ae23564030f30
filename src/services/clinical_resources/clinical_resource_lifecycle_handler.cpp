/*
 * Builds handlers that either keep a provider value or run a resolver on each request, and spells
 * the lookup key of a requirement.
 */
#include "services/clinical_resources/clinical_resource_lifecycle_handler.h"

ClinicalResourceLifecycleHandler::ClinicalResourceLifecycleHandler(ClinicalResourceLifecycleCapability capability,
                                                                   QString handlerClass, std::any provider)
    : _capability(capability), _handlerClass(std::move(handlerClass)), _provider(std::move(provider))
{
}

ClinicalResourceLifecycleHandler ClinicalResourceLifecycleHandler::fixed(ClinicalResourceLifecycleCapability capability,
                                                                         QString handlerClass, Resolver resolver)
{
    ClinicalResourceLifecycleHandler handler(capability, std::move(handlerClass), std::any());
    handler._resolver = std::move(resolver);
    return handler;
}

std::any ClinicalResourceLifecycleHandler::resolveProvider() const
{
    // A resolver takes precedence; a fixed handler given an empty one falls back to the empty
    // stored value.
    return _resolver ? _resolver() : _provider;
}

QString ClinicalResourceLifecycleHandlerRequirement::key() const
{
    // Must match ClinicalResourceLifecycleHandlerReference::key(), because the catalogue finds
    // requirements by this text.
    return clinicalValueName(capability) + u'|' + handlerId;
}
