#pragma once

#include "runtime/json_value.h"

#include <QDate>
#include <QString>
#include <QWidget>
#include <functional>

// The left pane of the patient record hub: the identity, contact and clinical summary details
// of the row, and the quick actions (each runs the hook it is given).
class PatientIdentityPane : public QWidget {
    Q_OBJECT
public:
    struct QuickActions {
        std::function<void()> newPrescription;
        std::function<void()> addDocument;
        std::function<void()> startVisitNote;
        std::function<void()> newAppointment;
        std::function<void()> bookCourse;
        std::function<void()> joinWaitlist;
        std::function<void()> generateBill;
        std::function<void()> rateSession;
        std::function<void()> messagingPreference;
        // "Add document" is busy while a document is being added.
        bool addingDocument = false;
    };

    PatientIdentityPane(const JsonObject& row, const QString& patientNumber, const QString& name, const QString& mobile,
                        QDate today, QuickActions actions, QWidget* parent = nullptr);

private:
    static QWidget* identitySection(const JsonObject& row, const QString& patientNumber, QDate today);
    static QWidget* contactSection(const JsonObject& row, const QString& name, const QString& mobile);
    static QWidget* clinicalSummarySection(const JsonObject& row);
    static QWidget* quickActionsSection(const QuickActions& actions);
};
