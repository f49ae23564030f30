#pragma once

#include "models/doctor_profile.h"

#include <QString>
#include <QStringList>

// The clinic and its doctor as every printed page names them: one reading of the doctor
// profile the clinic fills in, with the older "clinic_name" and "clinic_phone" settings read
// only where the profile leaves the name or the phone empty, and "Halvyra" only where nothing
// names the clinic at all. Every text is trimmed.
struct ClinicIdentity {
    QString name;              // never empty
    QString nameHindi;
    QString address;           // the full postal address, else the city or short address
    QString phone;
    QString phoneSecondary;
    QString establishmentRegNo;
    QString doctorName;
    QString doctorNameHindi;
    QString qualification;
    QString registrationNumber;
    QString council;

    static ClinicIdentity from(const DoctorProfile& profile, const QString& nameSetting = QString(),
                               const QString& phoneSetting = QString());

    // "Phone: 98..." and "Clinic Reg. No. ..." lines under the name: the address, the phones and
    // the establishment registration, each only when set.
    QStringList contactLines() const;
    // "Reg. No. 12345, Maharashtra Medical Council" (the council only when set); empty when no
    // registration number is recorded.
    QString registrationLine() const;
};
