#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

// What the record puts into a certificate: the patient, the doctor who signs, the clinic and
// the day (DD/MM/YYYY).
struct CertificateIdentity {
    QString patientName;
    QString patientNumber;
    QString doctorName;
    QString registration;
    QString clinicName;
    QString clinicPhone;
    QString date;
    // Printed beside the above, never offered as placeholders: the clinic's Hindi name, its
    // address, phones and registration lines, and the doctor's qualification and council.
    QString clinicNameHindi;
    QStringList clinicLines;
    QString qualification;
    QString council;
    // The signed-in clinic user who issues it ("Dr Meera Rao (Doctor)"), printed under the
    // doctor's registration; empty on a device without a staff roster. Not a template value.
    QString signedIn;
    // The doctor's signature picture, printed above the doctor's name where the page leaves room
    // to sign (null when the clinic keeps none). Not a template value.
    QImage signature;

    // patient_name, patient_number, doctor_name, registration, clinic_name, clinic_phone and
    // date, in this order.
    QList<std::pair<QString, QString>> autoValues() const
    {
        return {{QStringLiteral("patient_name"), patientName}, {QStringLiteral("patient_number"), patientNumber},
                {QStringLiteral("doctor_name"), doctorName},   {QStringLiteral("registration"), registration},
                {QStringLiteral("clinic_name"), clinicName},   {QStringLiteral("clinic_phone"), clinicPhone},
                {QStringLiteral("date"), date}};
    }
};
