#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

// What one import of an earlier system's export bundle brought in and what it did not: the
// counts by kind and by reason, the files and parts still outstanding, notes about the bundle
// and one sentence per record that failed. Filled by the import run and then only read: the
// import screen shows it and saves it as the clinic's lasting account of the run.
struct ImportReport {
    int patients = 0;
    int appointments = 0;
    int bills = 0;
    int ratings = 0;
    int documents = 0;
    // Media sealed into the clinic: those of new documents plus restored missing files.
    int photosSealed = 0;
    // Always the sum of the five counts that follow.
    int photosMissing = 0;
    int photosNeverExported = 0;
    int photosWithoutPatientNumber = 0;
    int photosOfRefusedPatients = 0;
    int photosOfHeldNumbers = 0;
    int photosNotInFolder = 0;
    int patientsWithoutNumber = 0;
    int patientsHeldForNumber = 0;
    int patientsMatchingExisting = 0;
    int rowsHeldBack = 0;
    QStringList unclaimedFiles;
    QStringList missingParts;  // sorted
    QStringList bundleNotes;
    int alreadyPresent = 0;
    QStringList failures;

    // True only when nothing failed, nothing is missing or held back, the bundle raised no note
    // and the run either brought something in or found it already here.
    bool clean() const;

    // The plain-text report (UTF-8, every line ending with a line feed). No run time: now.
    QString asSavedReport(const std::optional<QDateTime>& runTime = std::nullopt,
                          const std::optional<QString>& folder = std::nullopt) const;

    // "halvyra-import-report-" + year, month, day, hour, minute, second (14 digits) + ".txt".
    static QString savedFileName(const QDateTime& runTime);
    // ISO-8601 local date and time with milliseconds, without a zone.
    static QString localIsoText(const QDateTime& time);
};
