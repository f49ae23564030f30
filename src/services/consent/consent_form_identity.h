#pragma once

#include <QString>
#include <QStringList>

// The header of a signed consent form: the clinic, the patient and the day it was signed
// ("dd MMM yyyy").
struct ConsentFormIdentity {
    QString clinicName;
    QString patientName;
    QString patientNumber;
    QString date;
    // The clinic's address, phones and registration, under its name.
    QStringList clinicLines;
};
