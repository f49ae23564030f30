#pragma once

#include "utils/clinic_date_time.h"

#include <QDate>
#include <QList>
#include <QString>
#include <optional>

// What a visit note needs of the clinic's store room to dispense from it: the items with their
// batches, the batch to issue from first, and the issue itself, tied to the visit and the
// patient. The store room keeps its own arithmetic (what is left, what has expired); the note
// offers only what it is told. With no stock room installed, or one that is not set up, the
// note shows "Dispense from stock" disabled, saying stock is not set up, and nothing is
// dispensed. Every call but `isSetUp` is made off the UI thread.
class NoteStockRoom {
public:
    struct Batch {
        QString id;
        QString number;  // empty when the batch has none
        // What is left; below 0 after two devices issued from it before they synced.
        qint64 remaining = 0;
        std::optional<QDate> expiry;
    };
    struct Item {
        QString id;
        QString name;
        QString unit;          // empty when the item has none
        qint64 usable = 0;     // the remaining quantities of its batches that have not expired
        QList<Batch> batches;  // in issue order: the earliest expiry first
    };

    virtual ~NoteStockRoom() = default;
    // False while the clinic keeps no stock on this device (UI thread, no storage).
    virtual bool isSetUp() const = 0;
    // One standing per active item, by name.
    virtual QList<Item> overview() const = 0;
    // The first of the item's batches that can be issued as of `now` (stock left, not expired),
    // or none.
    virtual std::optional<Batch> batchToIssueFrom(const Item& item, const ClinicDateTime& now) const = 0;
    // Records one issue of `quantity` from the batch, tied to the visit and the patient. Answers
    // the store room's refusal, a sentence to show as it stands, when it cannot (nothing is then
    // written), none when the issue is recorded; other failures are thrown.
    virtual std::optional<QString> dispense(const QString& batchId, const QString& encounterId, const QString& itemId,
                                            const QString& patientId, qint64 quantity) = 0;
};
