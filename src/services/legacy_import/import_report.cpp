#include "services/legacy_import/import_report.h"

bool ImportReport::clean() const
{
    const int brought = patients + appointments + bills + ratings + documents;
    return failures.isEmpty() && photosMissing == 0 && patientsWithoutNumber == 0 && rowsHeldBack == 0
        && unclaimedFiles.isEmpty() && bundleNotes.isEmpty() && (brought > 0 || alreadyPresent > 0);
}

QString ImportReport::localIsoText(const QDateTime& time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QString ImportReport::savedFileName(const QDateTime& runTime)
{
    QString digits;
    for (const QChar c : localIsoText(runTime))
        if (c.isDigit())
            digits.append(c);
    return QStringLiteral("halvyra-import-report-") + digits.left(14) + QStringLiteral(".txt");
}

QString ImportReport::asSavedReport(const std::optional<QDateTime>& runTime, const std::optional<QString>& folder) const
{
    QString out;
    const auto line = [&out](const QString& text) {
        out.append(text);
        out.append(u'\n');
    };
    const auto count = [&line](const QString& label, int value) { line(label + QString::number(value)); };

    line(QStringLiteral("Halvyra \u2014 bringing in old clinic records"));
    line(QStringLiteral("Run at: ") + localIsoText(runTime.value_or(QDateTime::currentDateTime())));
    if (folder)
        line(QStringLiteral("Folder: ") + *folder);
    line(QString());
    line(clean() ? QStringLiteral("Everything the bundle declared came across.")
                 : QStringLiteral("This run did NOT bring everything across. Keep the bundle until every line below is resolved."));
    line(QString());
    count(QStringLiteral("Patients: "), patients);
    count(QStringLiteral("Appointments: "), appointments);
    count(QStringLiteral("Bills: "), bills);
    count(QStringLiteral("Ratings: "), ratings);
    count(QStringLiteral("Prescriptions and documents: "), documents);
    count(QStringLiteral("Photographs sealed into this clinic: "), photosSealed);
    count(QStringLiteral("Already here, left alone: "), alreadyPresent);
    const auto ifAny = [&count](const QString& label, int value) {
        if (value > 0)
            count(label, value);
    };
    ifAny(QStringLiteral("Patients with no patient number: "), patientsWithoutNumber);
    ifAny(QStringLiteral("Patients whose number is held by someone else here: "), patientsHeldForNumber);
    ifAny(QStringLiteral("Patients matching a record already here by name and mobile: "), patientsMatchingExisting);
    ifAny(QStringLiteral("Rows held back because their source patient was not admitted: "), rowsHeldBack);
    if (photosMissing > 0) {
        line(QString());
        count(QStringLiteral("Photographs NOT brought in: "), photosMissing);
        count(QStringLiteral("  never exported by the old app: "), photosNeverExported);
        count(QStringLiteral("  not in this folder yet: "), photosNotInFolder);
        count(QStringLiteral("  belong to no patient number: "), photosWithoutPatientNumber);
        count(QStringLiteral("  their patient was refused: "), photosOfRefusedPatients);
        count(QStringLiteral("  their number belongs to someone else here: "), photosOfHeldNumbers);
    }
    if (!missingParts.isEmpty()) {
        line(QString());
        line(QStringLiteral("Parts still to be copied into the folder:"));
        for (const QString& part : missingParts)
            line(QStringLiteral("  ") + part);
    }
    if (!bundleNotes.isEmpty()) {
        line(QString());
        line(QStringLiteral("About the bundle:"));
        for (const QString& note : bundleNotes)
            line(QStringLiteral("  - ") + note);
    }
    if (!unclaimedFiles.isEmpty()) {
        line(QString());
        line(QString::number(unclaimedFiles.size())
             + QStringLiteral(" file(s) in the bundle are named by no record row and were imported by nothing:"));
        for (const QString& file : unclaimedFiles)
            line(QStringLiteral("  ") + file);
    }
    if (!failures.isEmpty()) {
        line(QString());
        line(QString::number(failures.size()) + QStringLiteral(" record(s) could not be brought in:"));
        for (const QString& failure : failures)
            line(QStringLiteral("  - ") + failure);
    }
    return out;
}
