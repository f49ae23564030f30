#pragma once

#include "services/home/home_visit_figures.h"

#include <functional>

class LocalDbService;

// The home dashboard's figures from the clinic database's stores: today's live appointments
// and the floating window's pending recalls (zero and none while the database is closed), and
// the store room's alerts from the store room the program gives (zero without one).
class LocalDbHomeVisitFigures final : public HomeVisitFigures {
public:
    using StockAlertsSource = std::function<std::pair<int, int>()>;
    explicit LocalDbHomeVisitFigures(LocalDbService& db, StockAlertsSource stockAlerts = {})
        : _db(db), _stockAlerts(std::move(stockAlerts))
    {
    }

    int todaysAppointmentCount() override;
    std::pair<int, int> stockAlerts() override;
    QList<JsonObject> pendingWidgetRecalls() override;

private:
    LocalDbService& _db;
    StockAlertsSource _stockAlerts;
};
