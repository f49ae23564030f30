#pragma once

#include "screens/patient_hub/patient_hub_hooks.h"

#include <QObject>
#include <QString>

// "Rate session" on the patient record hub: one to five stars ("Save rating" waits for a star),
// stored under a write binding taken just before; five stars also open the review queue. One
// rating at a time.
class PatientRatingFlow : public QObject {
    Q_OBJECT
public:
    explicit PatientRatingFlow(PatientHubHooks hooks, QObject* parent = nullptr);

    void start(const QString& name, const QString& mobile);
    bool isOpen() const { return _open; }

private:
    void save(int stars, const QString& name, const QString& mobile);

    PatientHubHooks _hooks;
    bool _open = false;
};
