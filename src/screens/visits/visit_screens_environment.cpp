/*
 * Keeps one process-wide environment, created empty on first use and replaced whole by install().
 */
#include "screens/visits/visit_screens_environment.h"

VisitScreensEnvironment& VisitScreensEnvironment::current()
{
    static VisitScreensEnvironment environment;
    return environment;
}

void VisitScreensEnvironment::install(VisitScreensEnvironment environment) { current() = std::move(environment); }
