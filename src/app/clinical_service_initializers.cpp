/*
 * Runs the start-up steps in a fixed order, skipping unset ones and letting failures through.
 */
#include "app/clinical_service_initializers.h"

void ClinicalServiceInitializers::initializeAll(const std::function<void()>& afterDatabase) const
{
    for (const std::function<void()>* step : {&database, &afterDatabase, &migrations, &registry, &media}) {
        if (*step)
            (*step)();
    }
}
