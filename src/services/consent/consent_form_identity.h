#pragma once

#include <QString>

// The header of a signed consent form: the clinic, the patient and the day it was signed
// ("dd MMM yyyy").
struct ConsentFormIdentity {
    QString clinicName;
    QString patientName;
    QString patientNumber;
    QString date;
};
