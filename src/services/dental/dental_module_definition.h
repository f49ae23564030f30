#pragma once

#include "services/dental/dental_module_background_work.h"
#include "services/dental/dental_module_id.h"
#include "services/dental/dental_module_navigation_contribution.h"
#include "services/dental/dental_module_platform.h"

#include <QList>
#include <QString>

// One module of the dental catalogue. Every module of this system contributes no navigation,
// schedules no background work and declares both platforms (android, windows), which nothing
// reads.
struct DentalModuleDefinition {
    DentalModuleId id;
    QString pack;
    int version = 1;
    int minimumVersion = 1;
    QList<DentalModuleId> dependencies;  // a set, in declaration order
    QList<DentalModuleNavigationContribution> navigationContributions;
    QList<DentalModuleBackgroundWork> backgroundWork;
    bool clinicSelectable = true;
    QList<DentalModulePlatform> platforms{DentalModulePlatform::android, DentalModulePlatform::windows};
};
