/*
 * Lays out four sections from top to bottom, all built in the constructor from one patient row.
 * The first three turn row values into labelled lines, mostly through PatientHubRules, which
 * supplies a fixed text where a value is missing. The fourth holds buttons that run the caller's
 * hooks. The pane keeps neither the row nor the widgets in fields of its own, so changed data
 * calls for a new pane.
 */
#include "screens/patient_hub/patient_identity_pane.h"

#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QVBoxLayout>

namespace {

// The column has no spacing of its own because each detail row brings margins of 8 above and 8
// below, which leaves 16 between the contents of two neighbouring rows.
QWidget* detailsSection(const QString& title, const QString& description, const QList<QWidget*>& rows)
{
    auto* s = new ClinicalSection(title, ShellWidgets::column(rows, 0));
    s->setDescription(description);
    return s;
}

}  // namespace

// Adding a section to the layout makes it a child of the pane, which then owns it. The actions
// struct is needed only during construction: the buttons receive their own copies of its
// functions, so whatever those functions capture has to stay valid for as long as the buttons can
// be pressed.
PatientIdentityPane::PatientIdentityPane(const JsonObject& row, const QString& patientNumber, const QString& name,
                                         const QString& mobile, QDate today, QuickActions actions, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("identity-pane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    layout->addWidget(identitySection(row, patientNumber, today));
    layout->addWidget(contactSection(row, name, mobile));
    layout->addWidget(clinicalSummarySection(row));
    layout->addWidget(quickActionsSection(actions));
}

// The patient number serves as the fallback for a row that has no chart number itself. The day
// comes from the caller instead of being read here, so the age is worked out for the same day the
// caller uses.
QWidget* PatientIdentityPane::identitySection(const JsonObject& row, const QString& patientNumber, QDate today)
{
    using R = PatientHubRules;
    using W = PatientHubWidgets;
    // Passed explicitly because patientValue falls back to "Unknown patient" by default, which
    // would be wrong beside a label such as "National ID".
    const QString nr = R::kNotRecorded;
    // The key "national_id" is tried first and "aadhar" only when that is blank. The fallback is
    // applied before the masking, which leaves "Not recorded" as it is; stored digits 1234 show as
    // XXXX-XXXX-1234.
    return detailsSection(
        QStringLiteral("Identity"), QStringLiteral("Stable details used across clinical workflows."),
        {W::detailRow(QStringLiteral("Patient ID"), R::chartNumber(row, patientNumber), ClinicalIcon::person,
                      QStringLiteral("patient-id")),
         W::detailRow(QStringLiteral("Date of birth"), R::formatPatientDate(row.value(QStringLiteral("date_of_birth"))),
                      ClinicalIcon::calendarToday, QStringLiteral("date-of-birth")),
         W::detailRow(QStringLiteral("Age"), R::ageLabel(row, today), ClinicalIcon::hourglass, QStringLiteral("age")),
         W::detailRow(QStringLiteral("National ID"),
                      R::maskNationalId(R::patientValue(row, {QStringLiteral("national_id"), QStringLiteral("aadhar")}, nr)),
                      ClinicalIcon::visibility, QStringLiteral("national-id"))});
}

// Name and mobile arrive ready for display and are not looked up in the row. An empty mobile would
// therefore show as an empty value, since no fallback is applied to it here.
QWidget* PatientIdentityPane::contactSection(const JsonObject& row, const QString& name, const QString& mobile)
{
    using R = PatientHubRules;
    using W = PatientHubWidgets;
    const QString nr = R::kNotRecorded;
    // The order of the keys decides which value wins: a blank "secondary_mobile" gives way to
    // "contact_number", and a blank "email_address" to "email". When both are blank the line reads
    // "Not recorded".
    return detailsSection(
        QStringLiteral("Contact"), QStringLiteral("Ways to reach ") + name + u'.',
        {W::detailRow(QStringLiteral("Mobile"), mobile, ClinicalIcon::phone, QStringLiteral("mobile")),
         W::detailRow(QStringLiteral("Secondary mobile"),
                      R::patientValue(row, {QStringLiteral("secondary_mobile"), QStringLiteral("contact_number")}, nr),
                      ClinicalIcon::phone, QStringLiteral("secondary-mobile")),
         W::detailRow(QStringLiteral("Email"), R::patientValue(row, {QStringLiteral("email_address"), QStringLiteral("email")}, nr),
                      ClinicalIcon::send, QStringLiteral("email")),
         W::detailRow(QStringLiteral("Address"), R::addressOf(row), ClinicalIcon::infoOutline, QStringLiteral("address"))});
}

// These three values have a single key each, so a blank one goes straight to "Not recorded" and
// the line stays in place instead of disappearing.
QWidget* PatientIdentityPane::clinicalSummarySection(const JsonObject& row)
{
    using R = PatientHubRules;
    using W = PatientHubWidgets;
    const QString nr = R::kNotRecorded;
    return detailsSection(QStringLiteral("Clinical summary"), QStringLiteral("High-value context before the next action."),
                          {W::detailRow(QStringLiteral("Diagnosis"), R::patientValue(row, {QStringLiteral("diagnosis")}, nr),
                                        ClinicalIcon::editNote, QStringLiteral("diagnosis")),
                           W::detailRow(QStringLiteral("Medical history"),
                                        R::patientValue(row, {QStringLiteral("medical_history")}, nr), ClinicalIcon::editNote,
                                        QStringLiteral("medical-history")),
                           W::detailRow(QStringLiteral("Blood group"), R::patientValue(row, {QStringLiteral("blood_group")}, nr),
                                        ClinicalIcon::infoOutline, QStringLiteral("blood-group"))});
}

QWidget* PatientIdentityPane::quickActionsSection(const QuickActions& a)
{
    using W = PatientHubWidgets;
    // Built ahead of the list because it needs two more calls after construction; its place among
    // the buttons is set by the list below.
    auto* addDocument = W::button(QStringLiteral("Add document"), ClinicalButtonVariant::secondary, ClinicalIcon::openInNew,
                                  QStringLiteral("quick-add-document"), a.addDocument);
    addDocument->setBusyLabel(QStringLiteral("Adding document"));
    // The flag is read once, while the pane is built. No pointer to the button is kept and the
    // class offers no call to update it, so the end of the busy state has to arrive with a newly
    // built pane.
    addDocument->setBusy(a.addingDocument);
    // The order here is the order of the buttons on screen. One button is primary and the last two
    // are quiet, so a new action should normally be secondary to keep a single main step.
    QList<QWidget*> actions{
        W::button(QStringLiteral("New prescription"), ClinicalButtonVariant::primary, ClinicalIcon::editNote,
                  QStringLiteral("quick-new-prescription"), a.newPrescription),
        addDocument,
        W::button(QStringLiteral("Start a visit note"), ClinicalButtonVariant::secondary, ClinicalIcon::editNote,
                  QStringLiteral("quick-start-visit"), a.startVisitNote),
        W::button(QStringLiteral("New appointment"), ClinicalButtonVariant::secondary, ClinicalIcon::calendarToday,
                  QStringLiteral("quick-new-appointment"), a.newAppointment),
        W::button(QStringLiteral("Book a course"), ClinicalButtonVariant::secondary, ClinicalIcon::eventRepeat,
                  QStringLiteral("quick-book-course"), a.bookCourse),
        W::button(QStringLiteral("Join the waitlist"), ClinicalButtonVariant::secondary, ClinicalIcon::hourglass,
                  QStringLiteral("quick-join-waitlist"), a.joinWaitlist),
        W::button(QStringLiteral("Generate bill"), ClinicalButtonVariant::secondary, ClinicalIcon::save,
                  QStringLiteral("quick-generate-bill"), a.generateBill),
        W::button(QStringLiteral("Rate session"), ClinicalButtonVariant::quiet, ClinicalIcon::taskAlt,
                  QStringLiteral("quick-rate-session"), a.rateSession),
        W::button(QStringLiteral("Messaging preference"), ClinicalButtonVariant::quiet, ClinicalIcon::chat,
                  QStringLiteral("quick-messaging-preference"), a.messagingPreference),
    };
    // The two eights are the gaps handed to the wrap layout that holds the buttons.
    auto* quick = new ClinicalSection(QStringLiteral("Quick actions"), ClinicalWrapLayout::hostOf(actions, 8, 8));
    quick->setDescription(QStringLiteral("Most common next steps for this patient."));
    return quick;
}
