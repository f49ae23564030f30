#pragma once

#include "models/doctor_profile.h"
#include "runtime/json_value.h"
#include "screens/messaging/messaging_screens_environment.h"
#include "services/app_event_subscription.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class ClinicalMessagingWorkspace;
class ClinicalPageHeader;
class ClinicalStateView;
class ClinicalStatusChip;
class ClinicalButton;
class QStackedLayout;
struct ClinicalMessagePatient;

// The messaging hub: seven workflows (reminders, next appointments, reschedule notices,
// birthdays, review requests, referrals, recall), each with its patient queue from the clinic
// database, its English and Hindi templates in an editor with a live preview and five approved
// presets per language, and per patient the hand-off of one prepared message to WhatsApp,
// recorded in the message log under the workflow's message type and log target.
class CentralMessagingDashboardScreen : public QWidget {
    Q_OBJECT
public:
    struct Workflow {
        QString key;  // "Reminder", "NextAppt", "Reschedule", "Birthday", "Review", "Referral", "MassRecall"
        QString title;
        QString description;
        QString messageType;
        QString englishKey;
        QString hindiKey;
        bool clearsPermanently = false;
    };
    static const QList<Workflow>& workflows();
    static const Workflow& workflow(const QString& key);
    // The five approved presets of a workflow in "en" or "hi" (the UTF-8 resource).
    static QStringList presets(const QString& language, const QString& key);

    // One workflow's queue, read as one pass off the UI thread: source rows, dismissals, live
    // contacts and today's counts, under one read binding. StateError
    // "appointments_read_unavailable" without a binding, "messaging_queue_scope_changed" when it
    // went stale.
    static QList<JsonObject> readQueue(LocalDbService& db, const QString& key, const Clock& clock);

    static QString patientIdOf(const JsonObject& entry);
    static QString logTargetOf(const QString& key, const JsonObject& entry);
    static QString nameOf(const JsonObject& entry);
    static QString mobileOf(const JsonObject& entry);
    static QString dateLabelOf(const JsonObject& entry, const Clock& clock);

    explicit CentralMessagingDashboardScreen(MessagingScreensEnvironment env, QWidget* parent = nullptr);
    ~CentralMessagingDashboardScreen() override;

    // State, as the page shows it.
    QString selectedWorkflow() const { return _selected; }
    QString language() const { return _language; }
    QString englishText() const { return _english; }
    QString hindiText() const { return _hindi; }
    bool hasUnsavedEdits() const { return _unsaved; }
    bool pageLoading() const { return _pageLoading; }
    bool queueLoading() const { return _queueLoading; }
    const QList<JsonObject>& queue() const { return _queue; }
    std::optional<QString> errorText() const { return _error; }
    std::optional<QString> statusText() const { return _status; }
    ClinicalStatusTone statusTone() const { return _tone; }
    bool canSave() const;
    QList<ClinicalMessagePatient> displayPatients() const;
    QString previewText() const;
    QString readyCount() const;
    ClinicalMessagingWorkspace* workspace() const { return _workspace; }

    // The actions, as the page's controls run them.
    void selectType(const QString& key);
    void setLanguage(const QString& language);
    void editActiveTemplate(const QString& text);
    void applyPreset(int index);  // from 0
    void saveTemplates();
    void previewMessage();
    void copyMessage();
    void sendTest();
    void sendIndividualMessage(const ClinicalMessagePatient& row);
    void clearVisibleQueue();
    void loadData();
    void loadPatientsForType(const QString& key);
    // Every list's count, for the list chooser before a list is picked (and after changes).
    void loadModeCounts();

Q_SIGNALS:
    // After each page load, queue load, save, clear and send has ended (tests wait on it).
    void settled();

private:
    void loadTemplatesForType(const QString& key, std::function<void()> then);
    void handleEvent(const QString& type, const QString& key);
    void setStatus(std::optional<QString> text, ClinicalStatusTone tone);
    void render();
    void scheduleRender();
    QString activeTemplate() const;
    std::optional<QString> setupIssue() const;
    bool canPrepareMessage();
    QString buildMessageFor(const JsonObject& entry) const;
    JsonObject previewPatient(const std::optional<QString>& mobileOverride = std::nullopt) const;
    QString bookingLink() const;
    QWidget* presetFooter();

    MessagingScreensEnvironment _env;
    QString _selected = QStringLiteral("Reminder");
    QString _language = QStringLiteral("hi");
    QString _english;
    QString _hindi;
    // The workflow whose templates the editors hold (none before the first load): Save and the
    // message actions stay off while it is not the selected one.
    QString _editorsWorkflow;
    bool _pageLoading = true;
    bool _queueLoading = true;
    bool _suppress = false;
    bool _unsaved = false;
    std::optional<DoctorProfile> _profile;
    AppEventSubscription _subscription;
    QList<JsonObject> _queue;
    QHash<QString, int> _modeCounts;
    std::optional<QString> _error;
    std::optional<QString> _status;
    ClinicalStatusTone _tone = ClinicalStatusTone::neutral;
    quint64 _generation = 0;
    bool _renderQueued = false;

    QStackedLayout* _stack = nullptr;
    ClinicalStateView* _loadingView = nullptr;
    QWidget* _page = nullptr;
    ClinicalStatusChip* _chip = nullptr;
    ClinicalMessagingWorkspace* _workspace = nullptr;
};
