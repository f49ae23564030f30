/*
 * Keeps two process-wide stores behind static functions: the table of screens the hub can open,
 * and one waiting document per screen. Lookups and `plug` work on the same table, so a newly
 * plugged opener is found by the next lookup. Neither store is locked.
 */
#include "screens/patient_hub/patient_hub_launchers.h"

#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_timeline_screen.h"
#include "screens/patients/edit_patient_screen.h"
#include "screens/shell_widgets.h"
#include "utils/value_text.h"

#include <QHash>

QList<PatientHubLauncher>& PatientHubLaunchers::mutableTable()
{
    using S = PatientHubScreen;
    using R = PatientHubReload;
    // The two flags are needsRow and then rawName. The prescription entry's false, true means that
    // it opens without a loaded row and takes the name untrimmed. A null opener leads to the
    // substitute page until `plug` fills it.
    static QList<PatientHubLauncher> table{
        {S::billForm, QStringLiteral("bill-form"), QStringLiteral("The bill form"), true, false, R::nothing,
         nullptr},
        {S::billHistory, QStringLiteral("bill-history"), QStringLiteral("The patient's bills"), true, false, R::nothing,
         nullptr},
        {S::prescription, QStringLiteral("prescription"), QStringLiteral("Digital prescriptions"), false, true,
         R::patientOneSecondLaterOnTrue, nullptr},
        {S::certificate, QStringLiteral("certificate"), QStringLiteral("Certificates and letters"), false, false, R::patient,
         nullptr},
        {S::consent, QStringLiteral("consent"), QStringLiteral("Consent and privacy"), false, false, R::patient, nullptr},
        {S::labResults, QStringLiteral("lab-results"), QStringLiteral("Lab results"), false, false, R::nothing, nullptr},
        {S::problemList, QStringLiteral("problem-list"), QStringLiteral("The problem list"), false, false, R::conditions,
         nullptr},
        {S::timeline, QStringLiteral("timeline"), QStringLiteral("The patient timeline"), false, false, R::nothing,
         [](const PatientHubLaunch& l) { return new PatientTimelineScreen(*l.env, l.patientNumber, l.patientName); }},
        {S::editPatient, QStringLiteral("edit-patient"), QStringLiteral("The edit form"), true, false,
         R::patientThenPhotoOnTrue,
         [](const PatientHubLaunch& l) -> QWidget* {
             // The number in the row wins; the one the hub was opened with is used when the row
             // has none.
             const QString number = PatientHubRules::patientValue(l.patientRow, {QStringLiteral("patient_number")}, l.patientNumber);
             return new EditPatientScreen(number, l.patientRow, *l.env);
         }},
        {S::visitNote, QStringLiteral("visit-note"), QStringLiteral("Visit notes"), false, false, R::nothing, nullptr},
        {S::reviewQueue, QStringLiteral("review-queue"), QStringLiteral("Five-star review requests"), false, false,
         R::nothing, nullptr},
    };
    return table;
}

const QList<PatientHubLauncher>& PatientHubLaunchers::table() { return mutableTable(); }

// The reference points into the shared table, so a caller that must keep an opener across a later
// `plug` needs a copy.
const PatientHubLauncher& PatientHubLaunchers::entry(PatientHubScreen screen)
{
    for (const PatientHubLauncher& launcher : table())
        if (launcher.screen == screen)
            return launcher;
    return table().first();  // every screen has its entry
}

// Each screen has one entry, so the opener is moved at most once. A second entry for the same
// screen would receive a moved-from function.
void PatientHubLaunchers::plug(PatientHubScreen screen, PatientHubLauncher::Opener open)
{
    for (PatientHubLauncher& launcher : mutableTable())
        if (launcher.screen == screen)
            launcher.open = std::move(open);
}

namespace {

struct HandedDocument {
    JsonObject document;
    QString id;
};

QHash<int, HandedDocument>& handedDocuments()
{
    static QHash<int, HandedDocument> documents;
    return documents;
}

}  // namespace

// There is one slot per screen: handing over a second document before the first is taken replaces
// it.
void PatientHubLaunchers::handDocument(PatientHubScreen screen, JsonObject document, QString documentId)
{
    handedDocuments().insert(int(screen), HandedDocument{std::move(document), std::move(documentId)});
}

// With nothing waiting, take() yields a default value, so the caller gets an empty document and
// `documentId` is overwritten with an empty string.
JsonObject PatientHubLaunchers::takeDocument(PatientHubScreen screen, QString* documentId)
{
    HandedDocument handed = handedDocuments().take(int(screen));
    if (documentId)
        *documentId = handed.id;
    return handed.document;
}

// The key is stored as a property because one kind of page serves different entries, and it tells
// which one was meant.
QWidget* PatientHubLaunchers::laterPage(const PatientHubLauncher& launcher)
{
    QWidget* page = ShellWidgets::notInThisBuild(launcher.placeName);
    page->setProperty("launcher", launcher.key);
    return page;
}

QString PatientHubLaunchers::nameFor(const PatientHubLauncher& launcher, const JsonObject& row)
{
    if (!launcher.rawName)
        return PatientHubRules::patientValue(row, {QStringLiteral("patient_name"), QStringLiteral("name")});
    // Only null is passed over. A null "patient_name" with "name" set to " A B " gives " A B "
    // with its spaces, whereas an empty "patient_name" is still chosen before "name".
    for (const char* key : {"patient_name", "name"}) {
        const JsonValue& value = row.value(QString::fromLatin1(key));
        if (!value.isNull())
            return ValueText::of(value);
    }
    return QStringLiteral("Unknown");
}
