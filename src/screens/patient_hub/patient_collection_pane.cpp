/*
 * Builds the right pane of the hub as a column of titled sections from the hub's hooks, the
 * patient row and a bundle of callbacks. The constructor creates the list panes, frames them in
 * sections and keeps guarded pointers to them. The panes get no rows here:
 * PatientDetailScreen::refreshParts() reaches them through the accessors and fills them when their
 * data changes. Whatever is read from the row or from the action flags during construction stays
 * as it was until the hub builds a new pane.
 */
#include "screens/patient_hub/patient_collection_pane.h"

#include "screens/patient_hub/patient_bills_pane.h"
#include "screens/patient_hub/patient_erasure_section.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/patient_hub/patient_record_copy_action.h"
#include "screens/patient_hub/patient_retention_section.h"
#include "screens/patients/patient_screens_environment.h"
#include "screens/problem_list/patient_condition_summary.h"
#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_section.h"

#include <QVBoxLayout>

namespace {

// The hub's launch of `screen`, for a button.
std::function<void()> opener(const PatientHubHooks& hooks, PatientHubScreen screen)
{
    // Copies the launch function alone. The hooks arrive by reference and may be gone by the time
    // the button is pressed, so the returned callback must not refer to them. An unset launch
    // makes the button do nothing.
    auto launch = hooks.launch;
    return [launch, screen] {
        if (launch)
            launch(screen);
    };
}

}  // namespace

// The hooks are used during construction and not stored; what a button needs later is copied into
// its callback. The order in which sections are appended below is the order on screen.
PatientCollectionPane::PatientCollectionPane(const PatientHubHooks& hooks, const JsonObject& row, Actions actions, QWidget* parent)
    : QWidget(parent)
{
    using W = PatientHubWidgets;
    using Kind = PatientDocumentCollection::Kind;
    setObjectName(QStringLiteral("collection-pane"));
    // The three collections are later given the same list of document rows; the kind is what tells
    // them apart. They share one set of document actions, so opening or retrying works the same
    // way from each. They have to exist before the sections below, which take them as their
    // bodies.
    _documents = new PatientDocumentCollection(Kind::documents, actions.documents);
    _certificates = new PatientDocumentCollection(Kind::certificates, actions.documents);
    _prescriptions = new PatientDocumentCollection(Kind::prescriptions, actions.documents);
    _appointments = new PatientAppointmentsPane(actions.appointments);
    // Read once for the sections below that are looked up by host and number. It is an empty
    // string when the hooks carry no number function.
    const QString number = hooks.patientNumber ? hooks.patientNumber() : QString();
    QList<QWidget*> sections;
    sections << documentsSection(hooks, actions);
    sections << W::section(QStringLiteral("Appointments"), QStringLiteral("Upcoming and previous visits in one timeline."),
                           W::button(QStringLiteral("New appointment"), ClinicalButtonVariant::secondary,
                                     ClinicalIcon::calendarToday, QStringLiteral("appointments-new"), actions.newAppointment),
                           _appointments, QStringLiteral("section-appointments"));
    // Only the host and the number are given here; PatientDetailScreen::installRetention() makes
    // the fuller call, with hooks and services, before the first page is built.
    sections << PatientRetentionSection::of(hooks.host, number)->section();
    // With no environment the summary gets a default-constructed one, so the section can still be
    // asked for. The section receives the callback that opens the full problem list.
    sections << PatientConditionSummary::of(hooks.host, number, hooks.canUsePatient, hooks.env ? hooks.env->hub.conditions : ProblemListEnvironment{})
                    ->section(opener(hooks, PatientHubScreen::problemList));
    sections << W::section(QStringLiteral("Results"),
                           QStringLiteral("Values from reports, with their ranges, and anything ordered that has not come back."),
                           W::button(QStringLiteral("Open results"), ClinicalButtonVariant::secondary, ClinicalIcon::search,
                                     QStringLiteral("results-open"), opener(hooks, PatientHubScreen::labResults)),
                           nullptr, QStringLiteral("section-results"));
    sections << W::section(QStringLiteral("Consent and privacy"),
                           QStringLiteral("What this patient was told, and what they agreed to. Reminders and photographs are "
                                          "theirs to withdraw; the clinical record is not."),
                           W::button(QStringLiteral("Open consent"), ClinicalButtonVariant::secondary,
                                     ClinicalIcon::checkCircleOutline, QStringLiteral("consent-open"),
                                     opener(hooks, PatientHubScreen::consent)),
                           nullptr, QStringLiteral("section-consent"));
    sections << W::section(QStringLiteral("Certificates and letters"),
                           QStringLiteral("Sick leave, fitness, referrals. Each one is filed here as it is issued."),
                           W::button(QStringLiteral("Write a certificate"), ClinicalButtonVariant::secondary,
                                     ClinicalIcon::editNote, QStringLiteral("certificate-write"),
                                     opener(hooks, PatientHubScreen::certificate)),
                           _certificates, QStringLiteral("section-certificates"));
    sections << W::section(QStringLiteral("Prescriptions"), QStringLiteral("Digital prescriptions and captured handwritten notes."),
                           W::button(QStringLiteral("New prescription"), ClinicalButtonVariant::primary, ClinicalIcon::editNote,
                                     QStringLiteral("prescriptions-new"), opener(hooks, PatientHubScreen::prescription)),
                           _prescriptions, QStringLiteral("section-prescriptions"));
    // Also assigns _bills, so bills() returns null until this call has run. The hub reads it after
    // the constructor has finished.
    sections << billsSection(hooks, actions);
    sections << activitySection(row);
    sections << erasureSection(hooks, actions);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 24);
    layout->setSpacing(32);
    // A null entry is left out of the layout altogether, so a section that yields no widget leaves
    // no empty place between its neighbours.
    for (QWidget* section : sections)
        if (section)
            layout->addWidget(section);
}

QWidget* PatientCollectionPane::documentsSection(const PatientHubHooks& hooks, const Actions& actions)
{
    using W = PatientHubWidgets;
    // The busy state is a snapshot of actions.addingDocument taken while the page is built. When
    // an intake starts or ends, the hub's intake hook schedules a rebuild, and the new page's
    // button picks up the new value.
    auto* addDocument = W::button(QStringLiteral("Add document"), ClinicalButtonVariant::secondary, ClinicalIcon::openInNew,
                                  QStringLiteral("documents-add"), actions.addDocument);
    addDocument->setBusyLabel(QStringLiteral("Adding document"));
    addDocument->setBusy(actions.addingDocument);
    // "Give this patient their record" sits beside it, for a user who may export a record.
    const QString number = hooks.patientNumber ? hooks.patientNumber() : QString();
    auto* recordCopy = PatientRecordCopyAction::of(hooks.host, number, hooks.canUsePatient)->button();
    return W::section(QStringLiteral("Documents"), QStringLiteral("Reports, scans, consent forms, and clinical media."),
                      ShellWidgets::row({recordCopy, addDocument}, 8, false), _documents, QStringLiteral("section-documents"));
}

QWidget* PatientCollectionPane::billsSection(const PatientHubHooks& hooks, const Actions& actions)
{
    using W = PatientHubWidgets;
    // Created here, not beside the other list panes in the constructor, and remembered in _bills
    // so the hub can fill it through setBills(). Its retry is the same callback the hub gives to
    // the documents and appointments panes.
    _bills = new PatientBillsPane(actions.retry);
    return W::section(
        QStringLiteral("Bills"), QStringLiteral("Billing starts with the current patient context."),
        ShellWidgets::row({W::button(QStringLiteral("View bills"), ClinicalButtonVariant::quiet, ClinicalIcon::search,
                                     QStringLiteral("bills-view"), opener(hooks, PatientHubScreen::billHistory)),
                           W::button(QStringLiteral("Generate bill"), ClinicalButtonVariant::secondary, ClinicalIcon::save,
                                     QStringLiteral("bills-generate"), opener(hooks, PatientHubScreen::billForm))},
                          8, false),
        _bills, QStringLiteral("section-bills"));
}

// Reads the row directly and keeps no pointer to the card. The hub's partial refresh therefore
// never touches these values; a changed note or date shows once the whole page is built again.
QWidget* PatientCollectionPane::activitySection(const JsonObject& row)
{
    using R = PatientHubRules;
    using W = PatientHubWidgets;
    // Used as the fallback for the referrer; the notes row passes its own wording instead, so an
    // empty note reads "No notes recorded".
    const QString nr = R::kNotRecorded;
    auto* activity = new ClinicalCard(ShellWidgets::column(
        {W::detailRow(QStringLiteral("Record created"), R::formatPatientDateTime(row.value(QStringLiteral("created_at"))),
                      ClinicalIcon::calendarToday, QStringLiteral("record-created")),
         W::detailRow(QStringLiteral("Last updated"), R::formatPatientDateTime(row.value(QStringLiteral("updated_at"))),
                      ClinicalIcon::sync, QStringLiteral("last-updated")),
         W::detailRow(QStringLiteral("Referred by"), R::patientValue(row, {QStringLiteral("referred_by")}, nr),
                      ClinicalIcon::person, QStringLiteral("referred-by")),
         W::detailRow(QStringLiteral("Patient notes"),
                      R::patientValue(row, {QStringLiteral("patient_notes"), QStringLiteral("remarks")},
                                      QStringLiteral("No notes recorded")),
                      ClinicalIcon::editNote, QStringLiteral("patient-notes"))},
        0));
    activity->setPadding(QMargins(16, 8, 16, 8));
    return W::section(QStringLiteral("Activity"), QStringLiteral("Record lifecycle and latest clinical updates."), nullptr,
                      activity, QStringLiteral("section-activity"));
}

// Needs hooks.env to be set, as PatientDetailScreen::hooks() does. The two database functions are
// copied into the options, while closePatient travels separately because leaving the hub is the
// screen's work, not the database's.
QWidget* PatientCollectionPane::erasureSection(const PatientHubHooks& hooks, const Actions& actions)
{
    // The erasure reads and writes the database these screens were given.
    PatientErasureSection::Options erasure;
    erasure.statusFor = hooks.env->hub.retentionStatus;
    erasure.erase = hooks.env->hub.erasePatient;
    const QString number = hooks.patientNumber ? hooks.patientNumber() : QString();
    return PatientErasureSection::of(hooks.host, number, hooks.canUsePatient, actions.closePatient, std::move(erasure))
        ->section();
}
