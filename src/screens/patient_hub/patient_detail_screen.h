#pragma once

#include "runtime/json_value.h"
#include "screens/patient_hub/patient_hub_hooks.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/patient_hub/patient_hub_loader.h"
#include "screens/patients/patient_screens_environment.h"
#include "services/app_event_subscription.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class PatientCalendarFileAction;
class PatientCollectionPane;
class PatientCourseBookingFlow;
class PatientDocumentActions;
class PatientFollowUpFlow;
class PatientMessagingPreferenceFlow;
class PatientRatingFlow;
class PatientRetentionSection;
class PatientVisitStartFlow;
class PatientWaitlistFlow;
class QVBoxLayout;
struct DentalCoreModuleContribution;
struct PatientExperienceRuntimeContribution;
struct PatientViewerDocument;
struct ProcessingEvent;

// The hub of one patient's record: the header, the identity pane with its quick actions and the
// collection pane (documents, appointments, results, consent, certificates, prescriptions, bills,
// activity), each a class of its own, and the action flows started for the patient, each a class
// of its own too; `PatientHubLoader` reads what they show. The clinic database open when the hub
// opened is pinned: once it is rebound, switched or closed, or "local_db_binding_changed" is
// heard, the hub shows "Patient record unavailable" for good and writes nothing more. Every
// action asks `canUsePatient` before it starts and after each step it waited for; writes carry
// a write binding captured just before them, which the store checks inside its transaction.
//
// A hub opened with any spelling of the chart number (the bare digits, the untagged number)
// reads the documents and appointments filed under every spelling the store keeps for the
// patient, and reloads on events naming any of them.
//
// The hub depends on the dental core contribution in scope where it is placed (the one it was
// opened with when no scope is above) and on the patient experience contribution in scope; the
// program publishes none, so it offers no dental actions.
class PatientDetailScreen : public QWidget {
    Q_OBJECT
public:
    PatientDetailScreen(PatientScreensEnvironment env, QString patientNumber,
                        std::shared_ptr<const DentalCoreModuleContribution> dentalCore = {}, QWidget* parent = nullptr);
    ~PatientDetailScreen() override;

    static const QString kUnavailableBody;

    // --- state, for the screen's own checks and its tests
    const QString& patientNumber() const { return _patientNumber; }
    const std::optional<JsonObject>& patientRow() const { return _loader->row(); }
    bool isLoading() const { return _loader->isLoading(); }
    const QList<JsonObject>& documents() const { return _loader->documents(); }
    // Upcoming visits first, soonest first; then the previous ones, latest first.
    const QList<JsonObject>& appointments() const { return _loader->appointments(); }
    const QList<JsonObject>& bills() const { return _loader->bills(); }
    bool relatedRecordsFailed() const { return _loader->relatedRecordsFailed(); }
    bool bindingLost() const { return _bindingLost; }
    bool isAdmin() const { return _loader->isAdmin(); }
    const QByteArray& avatarBytes() const { return _loader->avatarBytes(); }
    quint64 loadGeneration() const { return _loader->loadGeneration(); }
    int relatedLoads() const { return _loader->relatedLoads(); }
    const QSet<QString>& pendingPrescriptionTasks() const { return _loader->pendingPrescriptions(); }
    // The spellings of the patient's number the hub reads and listens for.
    const QStringList& spellings() const { return _loader->spellings(); }
    // "unavailable", "loading", "not-found", "read-failure" or "record".
    QString shownView() const { return _shownView; }
    QWidget* page() const { return _page; }
    // How many times the whole page was built (a load step that changes one collection
    // rebuilds that collection only).
    int pageBuilds() const { return _pageBuilds; }
    bool ratingOpen() const;
    // The dental contributions in force for the hub.
    const std::shared_ptr<const DentalCoreModuleContribution>& dentalCore() const { return _dentalCore; }
    const std::shared_ptr<const PatientExperienceRuntimeContribution>& patientExperience() const
    {
        return _patientExperience;
    }

    bool canUsePatient();
    bool openingBindingCurrent() const;
    // A configuration change (the hub given another number): never followed.
    void setPatientNumber(const QString& number);

    // --- loaders (safe to call at any time)
    void loadPatient() { _loader->loadPatient(); }
    void loadRelatedRecords(std::function<void()> done = nullptr) { _loader->loadRelatedRecords(std::move(done)); }
    void loadLocalDocs(std::function<void(bool ok)> done = nullptr) { _loader->loadLocalDocs(std::move(done)); }
    void loadAvatar(std::function<void()> done = nullptr) { _loader->loadAvatar(std::move(done)); }
    void loadAppointments(std::function<void(bool ok)> done = nullptr) { _loader->loadAppointments(std::move(done)); }
    void loadBills(std::function<void(bool ok)> done = nullptr) { _loader->loadBills(std::move(done)); }
    void retryRelatedRecords() { _loader->retryRelatedRecords(); }
    void tryAgain() { _loader->reloadFromStart(); }
    void closePatient();

    // --- actions
    void launch(PatientHubScreen screen);
    void editPatient() { launch(PatientHubScreen::editPatient); }
    void openTimeline() { launch(PatientHubScreen::timeline); }
    void createPatientAppointment();
    // Records a walk-in's visit now and opens its note.
    void startVisitNote();
    void bookCourse();
    void joinWaitlist();
    void ratePatient();
    void editMessagingConsent();
    void handleDocAction(const QString& action, const JsonObject& row);
    void openDocument(const JsonObject& row);
    void openImageViewer(const QList<PatientViewerDocument>& documents, int index);
    void saveAppointmentIcs(const JsonObject& row);
    void pickCustomAppointmentDate(std::function<void(std::optional<QDate>)> done);
    void captureWriteBinding(std::function<void(std::optional<LocalWriteBinding>)> done);
    void invalidatePatientBinding();
    // "Add document": the intake of PatientDocumentIntakeFlow; a stopped run's message replaces the record.
    void addPatientDocument();
    // The "Retention" section's status and hold.
    PatientRetentionSection* retention();
    void showUnavailable(const QString& message);

    // The viewer pages of one collection, and each row's page (-1: cannot be opened).
    static QList<PatientViewerDocument> viewerDocumentsFor(const QList<JsonObject>& rows, QList<int>* pageOfRow = nullptr);

Q_SIGNALS:
    // The shown view was brought up to date (after every change of state).
    void rebuilt();
    // A dental contribution in force for the hub became another object.
    void dentalContributionsChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    using Part = PatientHubLoader::Part;
    PatientHubHooks hooks();
    void subscribe();
    void installDocumentIntake();
    void installRetention();
    void onImageEvent(const ProcessingEvent& event);
    bool namesThisPatient(const JsonObject& payload) const;
    void showSnack(const QString& message, bool error = false);
    void scheduleRebuild(unsigned parts = Part::partPage);
    void rebuild();
    void refreshParts(unsigned parts);
    void showPage(QWidget* next);
    QWidget* buildUnavailable();
    QWidget* buildLoading();
    // The page for a number with no row: not found, or the row could not be read.
    QWidget* buildMissing();
    QWidget* buildRecord();
    QWidget* buildIdentityPane();
    QWidget* buildCollectionPane();
    QWidget* allergyBanner();
    QWidget* allergyArea();
    QString patientName() const;
    QString patientMobile() const;
    QDate today() const;
    void reloadAfterLaunch(const PatientHubLauncher& launcher, const std::optional<QVariant>& result);

    void watchDentalContributions();

    PatientScreensEnvironment _env;
    QString _patientNumber;
    // The dental core contribution it was opened with, and those in force.
    std::shared_ptr<const DentalCoreModuleContribution> _openedDentalCore;
    std::shared_ptr<const DentalCoreModuleContribution> _dentalCore;
    std::shared_ptr<const PatientExperienceRuntimeContribution> _patientExperience;
    // The binding pinned at open.
    PatientScreensEnvironment::Binding _openingBinding;
    QString _openingPatientId;
    bool _bindingLost = false;
    std::optional<QString> _unavailableMessage;
    std::vector<AppEventSubscription> _subscriptions;

    PatientHubLoader* _loader = nullptr;
    PatientDocumentActions* _documentActions = nullptr;
    PatientCalendarFileAction* _calendarFile = nullptr;
    PatientFollowUpFlow* _followUp = nullptr;
    PatientCourseBookingFlow* _course = nullptr;
    PatientWaitlistFlow* _waitlist = nullptr;
    PatientRatingFlow* _rating = nullptr;
    PatientMessagingPreferenceFlow* _messaging = nullptr;
    PatientVisitStartFlow* _visitStart = nullptr;

    QVBoxLayout* _layout = nullptr;
    QWidget* _page = nullptr;
    QString _shownView;
    QTimer _rebuild;
    unsigned _stale = 0;
    int _pageBuilds = 0;
    bool _wide = true;
    // The parts of the record page that load steps refill.
    QPointer<PatientCollectionPane> _collections;
    QPointer<QWidget> _avatarHolder;
};
