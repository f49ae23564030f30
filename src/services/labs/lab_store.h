#pragma once

#include "services/labs/lab_order.h"
#include "services/labs/lab_result.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class Database;
class LocalDocumentStore;

// The clinic's lab orders and results, each a text document of its patient ("lab_order",
// "lab_result") written through the local document store, so they sync like every other
// document; and the test pad, the shared setting "template_lab_panel".
//
// Calls are synchronous and thread-safe, made from service threads (never the UI thread). Reads
// skip a document that does not decode; writes answer none or false when the store refuses
// (database closed, stale binding) and throw its other failures.
class LabStore {
public:
    static const QString kPanelKey;  // "template_lab_panel"
    // Outstanding orders `pending` gives at most.
    static constexpr qsizetype kPendingLimit = 5000;

    struct Dependencies {
        std::function<std::shared_ptr<Database>()> database;  // the open handle, or null
        std::function<LocalDocumentStore*()> documents;       // null while no database is open
        std::function<std::optional<QString>(const QString& key)> getSetting;
        // Commits the shared setting with its sync event.
        std::function<void(const QString& key, const QString& value)> saveSetting;
        // The stored name of a patient, or none when there is no such patient or no name.
        std::function<std::optional<QString>(const QString& patientId)> patientName;
        std::shared_ptr<const Clock> clock;  // default: the system clock
    };

    explicit LabStore(Dependencies dependencies);

    static const QStringList& shippedPanel();

    // Every outstanding order of the clinic, oldest first, at most kPendingLimit (the oldest).
    QList<LabOrder> pending() const;
    QStringList panel() const;
    // Trimmed names without the empty ones, in order; an empty list brings the shipped pad back.
    void savePanel(const QStringList& names) const;
    // The patient's orders oldest first, outstanding or not; results newest first.
    QList<LabOrder> ordersFor(const QString& patientId) const;
    QList<LabResult> resultsFor(const QString& patientId) const;
    std::optional<LabOrder> order(const QString& analyte, const QString& patientId) const;
    bool cancel(const LabOrder& order) const;
    // Stores the result and, in the same local batch, closes the oldest outstanding order of
    // the same test (names compared trimmed and in lower case): both or neither.
    std::optional<LabResult> saveResult(const QString& analyte, const QString& patientId, const QString& value,
                                        const QString& unit, std::optional<double> refLow,
                                        std::optional<double> refHigh) const;
    // The name shown for a patient in the clinic-wide list: the stored name, else the id.
    QString patientNameFor(const QString& patientId) const;

    static QString orderFileName(const LabOrder& order);
    static QString resultFileName(const LabResult& result);

    // The store's clock, for the days an order has waited.
    Instant now() const;

private:
    Dependencies _deps;
};
