#pragma once

#include "services/dental/dental_module_id.h"

#include <QList>
#include <QString>

// One module of the dental catalogue. Every module of this system contributes no navigation
// and schedules no background work, and declares both platforms (android, windows), which
// nothing reads; those members are therefore not kept.
struct DentalModuleDefinition {
    DentalModuleId id;
    QString pack;
    int version = 1;
    int minimumVersion = 1;
    QList<DentalModuleId> dependencies;  // a set, in declaration order
    bool clinicSelectable = true;
};
