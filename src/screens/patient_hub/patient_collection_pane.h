#pragma once

#include "runtime/json_value.h"
#include "screens/patient_hub/patient_appointments_pane.h"
#include "screens/patient_hub/patient_document_collection.h"
#include "screens/patient_hub/patient_hub_hooks.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class PatientBillsPane;

// The right pane of the patient record hub, its sections in order: documents (with the record
// copy), appointments, retention, problem list, results, consent, certificates, prescriptions,
// bills, activity and erasure. The collections are panes of their own that the hub refills when
// a load step changes them; the rest is built once per page.
class PatientCollectionPane : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        PatientDocumentCollection::Actions documents;
        PatientAppointmentsPane::Actions appointments;
        std::function<void()> addDocument;
        std::function<void()> newAppointment;
        std::function<void()> retry;
        std::function<void()> closePatient;
        bool addingDocument = false;
    };

    PatientCollectionPane(const PatientHubHooks& hooks, const JsonObject& row, Actions actions, QWidget* parent = nullptr);

    PatientDocumentCollection* documents() const { return _documents; }
    PatientDocumentCollection* certificates() const { return _certificates; }
    PatientDocumentCollection* prescriptions() const { return _prescriptions; }
    PatientAppointmentsPane* appointments() const { return _appointments; }
    PatientBillsPane* bills() const { return _bills; }

private:
    QWidget* documentsSection(const PatientHubHooks& hooks, const Actions& actions);
    QWidget* billsSection(const PatientHubHooks& hooks, const Actions& actions);
    static QWidget* activitySection(const JsonObject& row);
    static QWidget* erasureSection(const PatientHubHooks& hooks, const Actions& actions);

    QPointer<PatientDocumentCollection> _documents;
    QPointer<PatientDocumentCollection> _certificates;
    QPointer<PatientDocumentCollection> _prescriptions;
    QPointer<PatientAppointmentsPane> _appointments;
    QPointer<PatientBillsPane> _bills;
};
