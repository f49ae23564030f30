#pragma once

#include "services/stock/item_standing.h"

#include <QDate>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class QVBoxLayout;
class StockStore;

// The store room: every active item with what is left of it and in which batches, the items
// that need attention first, and two actions, adding an item and receiving a delivery of one.
// Dispensing is done from a visit note, so that each dispensing names its patient and visit.
// Page key "stock-screen".
class StockScreen : public QWidget {
    Q_OBJECT
public:
    // Shows a date picker over `context`; `picked` is called only when a day is chosen.
    using PickDate = std::function<void(QWidget* context, QDate initial, QDate first, QDate last,
                                        std::function<void(QDate)> picked)>;
    struct Options {
        std::shared_ptr<StockStore> store;     // required
        std::shared_ptr<const Clock> clock;    // the system clock when null
        PickDate pickDate;                     // a calendar dialog when null
    };

    // ArgumentError "store" without a store.
    explicit StockScreen(Options options, QWidget* parent = nullptr);

    // The two actions (the buttons' own); nothing happens while a write runs.
    void addItem();
    void receive(const ItemStanding& standing);

    const std::optional<QList<ItemStanding>>& standings() const { return _standings; }
    bool busy() const { return _busy; }
    // A read of the standings is on its way (a write that lands reads them again).
    bool loading() const { return _loads > 0; }

    // "12 tablets left", "12 left".
    static QString quantityText(const ItemStanding& standing);
    // "Batch B7 · 3 of 10 left · expires 05 Mar 2027"
    static QString batchLine(const BatchStanding& standing);
    // "dd MMM yyyy" in the application's locale.
    static QString shownDate(const ClinicDateTime& date);

Q_SIGNALS:
    void loaded();
    void writeFinished();

private:
    void load();
    void rebuild();
    QWidget* itemCard(const ItemStanding& standing);
    void saveItem(const QString& name, const QString& unit, qint64 reorderLevel);
    void saveDelivery(const ItemStanding& standing, const QString& batchNo, std::optional<QDate> expiry, qint64 quantity);
    void setBusy(bool busy);

    Options _o;
    std::optional<QList<ItemStanding>> _standings;
    bool _busy = false;
    int _loads = 0;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
};
