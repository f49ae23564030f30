#pragma once

#include "services/home/home_visit_figures.h"

class LocalDbService;

// The home dashboard's figures from the clinic database's stores: today's live appointments
// and the floating window's pending recalls (zero and none while the database is closed). The
// store room has no store in this build, so its alerts are zero.
class LocalDbHomeVisitFigures final : public HomeVisitFigures {
public:
    explicit LocalDbHomeVisitFigures(LocalDbService& db) : _db(db) {}

    int todaysAppointmentCount() override;
    std::pair<int, int> stockAlerts() override { return {0, 0}; }
    QList<JsonObject> pendingWidgetRecalls() override;

private:
    LocalDbService& _db;
};
