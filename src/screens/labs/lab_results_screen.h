#pragma once

#include "services/labs/lab_order.h"
#include "services/labs/lab_result.h"
#include "services/labs/lab_trend.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>
#include <utility>

class ClinicalTextField;
class LabStore;
class QVBoxLayout;

// One patient's laboratory work: what is outside its range now, what was ordered and is still
// awaited, every result by test, and every order of the clinic still waiting for a result. Opened
// from the patient record hub ("Open results"); returns nothing. Every read and write goes
// through the lab store on the thread pool; each write is followed by a full reload.
class LabResultsScreen : public QWidget {
    Q_OBJECT
public:
    // `store` is the clinic's lab store (set).
    LabResultsScreen(QString patientNumber, QString patientName, std::shared_ptr<LabStore> store, QWidget* parent = nullptr);

    bool isLoaded() const { return _results.has_value(); }
    bool isBusy() const { return _busy; }
    bool loadFailed() const { return _failed; }
    // Loads finished (or failed) so far, for tests that wait for the next one.
    int loads() const { return _loads; }
    // The lines of the clinic-wide list as shown.
    QStringList awaitingLines() const;

    // The three dialogs, as their buttons open them.
    void enterResult();
    void recordOrder();
    void editPanel();
    void reload();

Q_SIGNALS:
    void loaded();

private:
    struct Loaded {
        QList<LabResult> results;
        QList<LabOrder> orders;
        QStringList panel;
        QList<std::pair<LabOrder, QString>> awaiting;
    };
    void rebuild();
    QWidget* resultCard(const LabResult& result);
    QWidget* orderCard(const LabOrder& order);
    QWidget* trendCard(const LabTrend& trend);
    QWidget* padChips(ClinicalTextField* field);
    QString dayText(Instant moment) const;

    QString _number;
    QString _name;
    std::shared_ptr<LabStore> _store;
    std::optional<QList<LabResult>> _results;
    QList<LabOrder> _orders;
    QStringList _panel;
    QList<std::pair<LabOrder, QString>> _awaiting;
    bool _busy = false;
    bool _failed = false;
    int _loads = 0;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
};
