#pragma once

#include "models/doctor_profile.h"
#include "services/certificates/certificate_identity.h"
#include "services/certificates/certificate_template.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ClinicUserStore;
class Clock;
class LocalDocumentStore;
class StoragePathManager;

// Where an issued certificate goes: its PDF sealed under the patient's documents folder and a
// "certificate" document of the patient that names the file with its content hash, so that the
// hub lists it and every device can prove the file it later receives. Calls are synchronous
// and run off the UI thread.
class CertificateFiling {
public:
    struct Dependencies {
        std::function<LocalDocumentStore*()> documents;         // null while no database is open
        std::function<const StoragePathManager*()> storagePaths;  // null while no database is open
        std::function<DoctorProfile()> doctorProfile;
        // The doctor's signature picture (none when none is kept; a failure leaves it out).
        std::function<std::optional<QImage>()> doctorSignature;
        std::function<std::optional<QString>(const QString& key)> getSetting;
        // The sealed write (ClinicalMediaStore::writeFile by default).
        std::function<void(const QString& file, const QString& relativePath, QByteArrayView bytes)> writeSealed;
        std::shared_ptr<const Clock> clock;  // default: the system clock
        // The staff roster: who is signed in and whether they may sign. Without one nobody may
        // (a filing is refused with "staff_roster_unavailable").
        ClinicUserStore* staff = nullptr;
    };

    struct Setup {
        CertificateIdentity identity;
        bool canPrescribe = false;  // the doctor's name and registration number are both set
        // The signed-in user may sign one (a doctor, or anyone on a device without a staff roster).
        bool signerMaySign = true;
    };

    struct Filed {
        bool recorded = false;  // false: the store refused the record and the file was removed
        QString documentId;     // "CERT-<ms>-<random>"
        QString fileName;       // "CERT-<ms>-<template id>.pdf"
        QString relativePath;
        QString contentHash;
    };

    explicit CertificateFiling(Dependencies dependencies);

    // The identity as of today: the patient as given, the doctor from the profile, the clinic's
    // name ("Halvyra" when blank) and phone from the settings, today's date as DD/MM/YYYY.
    Setup setup(const QString& patientNumber, const QString& patientName) const;
    // Seals the PDF and records its document. A failure of either is thrown after the sealed
    // file has been removed, so nothing is left filed. On a device that asks who is using it,
    // only a signed-in doctor files one (DoctorMustSign, nothing written).
    Filed file(const QByteArray& pdf, const CertificateTemplate& certificate, const CertificateIdentity& identity) const;

    static QString documentName(const CertificateTemplate& certificate, const CertificateIdentity& identity);

private:
    Dependencies _deps;
};
