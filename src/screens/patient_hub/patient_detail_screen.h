#pragma once

#include "runtime/json_value.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/patients/patient_screens_environment.h"
#include "services/app_event_subscription.h"
#include "widgets/clinical/clinical_allergy_record.h"
#include "widgets/clinical/clinical_status_tone.h"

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
#include <optional>
#include <vector>

class PatientAvatar;
class PatientRetentionSection;
class QVBoxLayout;
struct PatientViewerDocument;
struct ProcessingEvent;

// The hub of one patient's record: the header, the identity pane with its quick actions and the
// collections (documents, appointments, results, consent, certificates, prescriptions, bills,
// activity), and every action started for the patient. The clinic database open when the hub
// opened is pinned: once it is rebound, switched or closed, or "local_db_binding_changed" is
// heard, the hub shows "Patient record unavailable" for good and writes nothing more. Every
// action asks `canUsePatient` before it starts and after each step it waited for; writes carry
// a write binding captured just before them, which the store checks inside its transaction.
//
// A hub opened with any spelling of the chart number (the bare digits, the untagged number)
// reads the documents and appointments filed under every spelling the store keeps for the
// patient, and reloads on events naming any of them.
class PatientDetailScreen : public QWidget {
    Q_OBJECT
public:
    PatientDetailScreen(PatientScreensEnvironment env, QString patientNumber, QWidget* parent = nullptr);
    ~PatientDetailScreen() override;

    static const QString kUnavailableBody;

    // --- state, for the screen's own checks and its tests
    const QString& patientNumber() const { return _patientNumber; }
    const std::optional<JsonObject>& patientRow() const { return _row; }
    bool isLoading() const { return _loading; }
    const QList<JsonObject>& documents() const { return _documents; }
    const QList<JsonObject>& appointments() const { return _appointments; }
    bool relatedRecordsFailed() const { return _relatedFailed; }
    bool bindingLost() const { return _bindingLost; }
    bool isAdmin() const { return _admin; }
    const QByteArray& avatarBytes() const { return _avatarBytes; }
    quint64 loadGeneration() const { return _loadGeneration; }
    int relatedLoads() const { return _relatedLoads; }
    const QSet<QString>& pendingPrescriptionTasks() const { return _pendingPrescriptions; }
    // The spellings of the patient's number the hub reads and listens for.
    const QStringList& spellings() const { return _spellings; }
    // "unavailable", "loading", "not-found", "read-failure" or "record".
    QString shownView() const { return _shownView; }
    QWidget* page() const { return _page; }
    // How many times the whole page was built (a load step that changes one collection
    // rebuilds that collection only).
    int pageBuilds() const { return _pageBuilds; }
    bool ratingOpen() const { return _ratingOpen; }

    bool canUsePatient();
    bool openingBindingCurrent() const;
    // A configuration change (the hub given another number): never followed.
    void setPatientNumber(const QString& number);

    // --- loaders (safe to call at any time)
    void loadPatient();
    void loadRelatedRecords(std::function<void()> done = nullptr);
    void loadLocalDocs(std::function<void(bool ok)> done = nullptr);
    void loadAvatar(std::function<void()> done = nullptr);
    void loadAppointments(std::function<void(bool ok)> done = nullptr);
    void retryRelatedRecords();
    void tryAgain();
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

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // What a change of state makes stale: the whole page, or one part of the record page.
    enum Part : unsigned {
        partPage = 1u << 0,
        partDocuments = 1u << 1,      // documents, certificates and prescriptions
        partAppointments = 1u << 2,
        partPrescriptions = 1u << 3,  // the "Processing prescription" card
        partAvatar = 1u << 4,
        partCollections = partDocuments | partAppointments,
    };
    void subscribe();
    void installDocumentIntake();
    void installRetention();
    void onImageEvent(const ProcessingEvent& event);
    bool namesThisPatient(const JsonObject& payload) const;
    void showSnack(const QString& message, bool error = false);
    void scheduleRebuild(unsigned parts = partPage);
    void rebuild();
    void refreshParts(unsigned parts);
    void setRelatedFailed(bool failed);
    QWidget* buildRecord();
    QWidget* buildHeader(QWidget* column);
    QWidget* buildIdentityPane(const JsonObject& row, const QString& name, const QString& mobile);
    QWidget* buildCollectionPane(const JsonObject& row);
    // The documents (0), certificates (1) or prescriptions (2) collection of the pane.
    QWidget* documentCollection(int which);
    QWidget* buildDocumentCollection(const QList<JsonObject>& rows, const QString& emptyBody, const QString& emptyTitle);
    QWidget* documentCard(const JsonObject& row, const QList<PatientViewerDocument>& pages, int page);
    QWidget* buildAppointments();
    QWidget* buildAvatar();
    // A part's holder takes new content in place of what it showed.
    void refill(QWidget* holder, QWidget* content);
    QWidget* appointmentCard(const JsonObject& row);
    QWidget* sectionLoadError();
    QWidget* allergyBanner();
    QString patientName() const;
    QString patientMobile() const;
    void createNextAppointment(const QString& name, const QString& mobile);
    void bookOn(const QDate& date, const QString& name, const QString& mobile);
    void editDocumentText(const JsonObject& row);
    void renameDocument(const JsonObject& row);
    void deleteDocument(const JsonObject& row);
    void openTextPrescription(const JsonObject& row);
    void saveRating(int stars, const QString& name, const QString& mobile);
    QDate today() const;
    void reloadAfterLaunch(const PatientHubLauncher& launcher, const std::optional<QVariant>& result);

    PatientScreensEnvironment _env;
    QString _patientNumber;
    // The binding pinned at open.
    PatientScreensEnvironment::Binding _openingBinding;
    QString _openingPatientId;
    bool _bindingLost = false;

    std::optional<JsonObject> _row;
    bool _loading = true;
    QList<JsonObject> _documents;
    QList<JsonObject> _appointments;
    ClinicalAllergyRecord _allergy;
    ClinicalAllergyAvailability _allergyAvailability = ClinicalAllergyAvailability::loading;
    quint64 _loadGeneration = 0;
    std::optional<QString> _unavailableMessage;
    std::optional<QString> _readFailure;
    bool _relatedFailed = false;
    bool _admin = false;
    bool _ratingOpen = false;
    bool _waitlistBusy = false;
    int _relatedLoads = 0;
    QSet<QString> _pendingPrescriptions;
    QByteArray _avatarBytes;
    QStringList _spellings;
    std::vector<AppEventSubscription> _subscriptions;

    QVBoxLayout* _layout = nullptr;
    QWidget* _page = nullptr;
    QString _shownView;
    QTimer _rebuild;
    unsigned _stale = 0;
    int _pageBuilds = 0;
    bool _wide = true;
    // The holders of the record page's parts that load steps change.
    QPointer<QWidget> _collectionHolders[3];
    QPointer<QWidget> _appointmentsHolder;
    QPointer<QWidget> _avatarHolder;
};
