#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QWidget>
#include <functional>

// The "Bills" section's body on the patient record hub. Before the patient's first bill it is
// the card that says the hub is ready for the next bill; once there are bills it lists the
// latest ones (day, amount, payment status) and how many there are in all, so a record never
// reads as having no bills when it has some.
class PatientBillsPane : public QWidget {
    Q_OBJECT
public:
    // How many of the latest bills are listed; "View bills" shows them all.
    static constexpr int kShown = 3;

    explicit PatientBillsPane(std::function<void()> retry, QWidget* parent = nullptr);

    // Newest first. The read failure when none could be read.
    void setBills(const QList<JsonObject>& bills, bool readFailed);

    // "05 Mar 2025", or "Date not recorded".
    static QString billDay(const JsonObject& bill);
    // "₹300.00 · Paid", then " · " and the bill's description when it has one.
    static QString billSummary(const JsonObject& bill);

private:
    std::function<void()> _retry;
};
