#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <utility>

// The figures the home dashboard and the reminder window read from the visit stores
// (appointments, the store room and the outreach lists). Those stores join the build apart
// from the shell: until they are wired, `EmptyHomeVisitFigures` answers zero and no rows.
class HomeVisitFigures {
public:
    virtual ~HomeVisitFigures() = default;
    // Today's live appointments.
    virtual int todaysAppointmentCount() = 0;
    // (expiring batches, low items) of the store room.
    virtual std::pair<int, int> stockAlerts() = 0;
    // The pending reminder rows: "widget_type", "name" or "patient_name".
    virtual QList<JsonObject> pendingWidgetRecalls() = 0;
};

class EmptyHomeVisitFigures final : public HomeVisitFigures {
public:
    int todaysAppointmentCount() override { return 0; }
    std::pair<int, int> stockAlerts() override { return {0, 0}; }
    QList<JsonObject> pendingWidgetRecalls() override { return {}; }
};
