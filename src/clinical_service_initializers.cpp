/*
 * Runs the four steps in order, skipping empty ones; an exception stops the rest.
 */
#include "clinical_service_initializers.h"

void ClinicalServiceInitializers::initializeAll() const
{
    for (const std::function<void()>* step : {&database, &migrations, &registry, &media}) {
        if (*step)
            (*step)();
    }
}
