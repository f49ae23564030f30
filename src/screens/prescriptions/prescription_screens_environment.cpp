/*
 * Keeps one process-wide environment, default-built on the first call of current(), which
 * install() replaces as a whole.
 */
#include "screens/prescriptions/prescription_screens_environment.h"

PrescriptionScreensEnvironment& PrescriptionScreensEnvironment::current()
{
    static PrescriptionScreensEnvironment environment;
    return environment;
}

void PrescriptionScreensEnvironment::install(PrescriptionScreensEnvironment environment)
{
    current() = std::move(environment);
}
