#pragma once

#include "models/doctor_profile.h"
#include "screens/messaging/messaging_screens_environment.h"
#include "services/app_event_subscription.h"
#include "services/local_record_context.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class ClinicalMessagingWorkspace;
class ClinicalStatusChip;
class QStackedLayout;
struct ClinicalMessagePatient;

// The common body of the two WhatsApp recall campaigns (the mass recall and the review and
// referral campaign): a queue of patients read off the UI thread, one message per patient
// from the campaign's English or Hindi template opened in WhatsApp one patient at a time,
// the quick replies (the campaign's message, or a booking confirmation for one of the next
// four open days, booked before its chat opens), removal from the queue, and the message
// tools. Each opened chat is written to the message log under the captured read binding.
// A patient's open or reply runs once at a time: a second press while it runs does nothing.
class RecallCampaignScreen : public QWidget {
    Q_OBJECT
public:
    struct Row {
        QString patientNumber;
        QString name;
        QString phone;
        std::optional<QDate> date;     // last visit or rating day
        QHash<QString, int> attempts;  // today's rows by message type
    };
    struct Mode {
        QString id;
        QString title;
        QString description;
        QString logType;  // the attempts counted, and the type the open action writes
        QString englishKey;
        QString hindiKey;
        QString editorTitle;
        QString previewTitle;
        QString copiedNotice;
    };
    struct Config {
        QString objectName;
        QString loadingTitle;
        QString loadingMessage;
        QString eyebrow;
        QString title;
        QString subtitle;
        QString countSuffix;  // " due" / " ready"
        ClinicalStatusTone countTone = ClinicalStatusTone::info;
        QString editorHint;
        QString loadError;
        QString loadLogName;  // "Recall queue" / "5-star recall"
        QList<Mode> modes;
        QStringList events;
        bool checksSetup = false;
        // The quick reply that opens the campaign's message.
        QString replyValue;
        QString replyLabel;
        QString replyDescription;
        QString replyPrompt;        // "Choose the reply for " / "Choose a reply for "
        QString replyOpenedNotice;  // "Slots message opened for " / "Message opened for "
        QString replyLogType;       // "recall_slots"; empty: the mode's type
        QString alsoLogType;        // written after every opened reply; empty: none
        // Read off the UI thread: the queue's rows (phones as stored), its rows left out for
        // lack of a phone counted by the screen.
        std::function<QList<Row>(LocalDbService& db)> read;
        std::function<QString(const Row& row)> detail;
        std::function<std::pair<QString, ClinicalStatusTone>(int attempts)> status;
        // Removal: the question and its effect (off the UI thread).
        std::function<QString(const QString& name)> removeTitle;
        QString removeMessage;
        std::function<void(LocalDbService& db, const QString& patientNumber)> remove;
        // The header's link to the campaign's message setup (no link when null).
        QString setupLabel;
        std::function<QWidget*(const MessagingScreensEnvironment& env)> setupScreen;
    };

    RecallCampaignScreen(Config config, MessagingScreensEnvironment env, QWidget* parent = nullptr);
    ~RecallCampaignScreen() override;

    // State, as the page shows it.
    bool isLoading() const { return _loading; }
    const QList<Row>& rows() const { return _rows; }
    int withoutPhone() const { return _withoutPhone; }
    std::optional<QString> loadError() const { return _loadError; }
    std::optional<QString> notice() const { return _notice; }
    ClinicalStatusTone noticeTone() const { return _tone; }
    QString mode() const { return _mode; }
    QString language() const { return _language; }
    QString chipText() const;
    QString activeTemplate() const;
    QList<ClinicalMessagePatient> displayPatients() const;
    ClinicalMessagingWorkspace* workspace() const { return _workspace; }
    bool isBusy(const QString& patientNumber) const { return _inFlight.contains(patientNumber); }

    // The message for a name in the current mode and language (a setup sentence instead while
    // the setup does not allow the message).
    QString messageFor(const QString& name) const;
    QString bookingLink() const;
    std::optional<QString> setupIssue() const;

    // The actions, as the page's controls run them.
    void loadData();
    void selectMode(const QString& id);
    void setLanguage(const QString& language);
    void openPatient(const QString& patientNumber);
    void showQuickReply(const QString& patientNumber);
    void removePatient(const QString& patientNumber);
    void showPreview();
    void copyMessage();
    void sendTest();

Q_SIGNALS:
    // After each load and each action has ended (tests wait on it).
    void settled();

private:
    const Mode& currentMode() const;
    std::optional<Row> rowOf(const QString& patientNumber) const;
    bool canPrepareMessage();
    void setNotice(std::optional<QString> text, ClinicalStatusTone tone);
    void reply(const Row& row, const QString& choice, const LocalWriteBinding& binding, const QList<QDate>& days);
    void finish(const QString& patientNumber, bool reload);
    void render();
    QDate today() const;

    Config _config;
    MessagingScreensEnvironment _env;
    QList<Row> _rows;
    int _withoutPhone = 0;
    bool _loading = true;
    std::optional<DoctorProfile> _profile;
    QHash<QString, QString> _templates;  // by key
    QString _mode;
    QString _language = QStringLiteral("en");
    std::optional<QString> _loadError;
    std::optional<QString> _notice;
    ClinicalStatusTone _tone = ClinicalStatusTone::neutral;
    QSet<QString> _inFlight;
    quint64 _generation = 0;
    AppEventSubscription _subscription;

    QStackedLayout* _stack = nullptr;
    ClinicalStatusChip* _chip = nullptr;
    ClinicalMessagingWorkspace* _workspace = nullptr;
};
