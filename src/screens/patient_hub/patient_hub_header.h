#pragma once

#include "runtime/json_value.h"

#include <QByteArray>
#include <QString>
#include <functional>

class ClinicalPageHeader;
class QWidget;

// The page header of the patient record hub: the patient's name, chart number and mobile, the
// back control and the photo, the gender chip, "Edit patient" and "Timeline", in the patient's
// accent colour.
class PatientHubHeader {
public:
    struct Actions {
        std::function<void()> editPatient;
        std::function<void()> openTimeline;
    };

    // `hub` finds the back control; `page` decides the palette; the photo is placed in a holder
    // of its own (`avatarHolder`), which the hub refills when the photo arrives.
    static ClinicalPageHeader* build(QWidget* hub, QWidget* page, const JsonObject& row, const QString& patientNumber,
                                     QWidget* avatarHolder, Actions actions);
    static QWidget* avatar(const QString& patientNumber, const QString& name, const JsonObject& row, const QByteArray& bytes);
};
