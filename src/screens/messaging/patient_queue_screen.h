#pragma once

#include "models/doctor_profile.h"
#include "screens/messaging/messaging_screens_environment.h"
#include "services/app_event_subscription.h"
#include "widgets/clinical/clinical_icon.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class ClinicalButton;
class ClinicalPageHeader;
class ClinicalStatusChip;
class QVBoxLayout;

// The common body of the one-message patient queues (birthday wishes, review requests): the
// queue read off the UI thread with today's attempts of the queue's message type, one
// `ClinicalPatientQueueCard` per patient (send, copy, open, dismiss, each with its accessible
// label), the message from the queue's Hindi template, and the header's preview, copy and
// test send on the first patient. One send per patient at a time: a second press while it
// runs does nothing.
class PatientQueueScreen : public QWidget {
    Q_OBJECT
public:
    struct Row {
        QString id;  // patient number
        std::optional<QString> name;
        QString phone;
        QString dateText;  // date of birth or rating time, as stored
        QString photo;
        int sentCount = 0;
    };
    struct Config {
        QString objectName;
        QString title;
        std::function<QString(int listed)> subtitle;
        QString emptyChip;
        QString loadingTitle;
        QString errorTitle;
        QString errorText;  // "... (" + type + ")" + errorTail
        QString errorTail;
        QString logName;  // "Birthday queue" / "Review queue"
        QString emptyTitle;
        QString emptyMessage;
        ClinicalIcon emptyIcon = ClinicalIcon::none;
        QString templateKey;
        QString logType;
        bool checksSetup = false;
        QString profilePrompt;
        QString copiedNotice;
        QString previewTitle;
        QString sendLabel;
        QString sendSemanticPrefix;
        QString copySemanticPrefix;
        std::function<QString(const Row& row)> detail;
        QStringList events;
        // Off the UI thread: the queue's rows, in order (sent counts are added by the screen).
        std::function<QList<Row>(LocalDbService& db)> read;
        // Dismissal: with a question first when `dismissTitle` is set; the work off the UI thread.
        std::function<QString(const Row& row)> dismissQuestion;  // null: no question
        QString dismissTitle;
        std::function<void(LocalDbService& db, const QString& id)> dismiss;
        // "Clear queue" (absent when null): its question and its work.
        QString clearTitle;
        QString clearMessage;
        std::function<void(LocalDbService& db)> clear;
    };

    PatientQueueScreen(Config config, MessagingScreensEnvironment env, QWidget* parent = nullptr);
    ~PatientQueueScreen() override;

    bool isLoading() const { return _loading; }
    std::optional<QString> errorText() const { return _error; }
    const QList<Row>& rows() const { return _rows; }
    bool hasProfile() const { return _profile.has_value(); }
    bool isSending(const QString& id) const { return _sending.contains(id); }
    QString chipText() const;
    QString subtitleText() const;
    static QString cardName(const Row& row) { return row.name.value_or(QStringLiteral("Unknown patient")); }

    void load();
    void retryLoad();
    void sendPatient(const Row& row);
    void copyPatient(const Row& row);
    void dismissPatient(const Row& row);
    void openPatient(const Row& row);
    void previewMessage();
    void copyTemplate();
    void sendTest();
    void clearQueue();

Q_SIGNALS:
    // After each load and each action has ended (tests wait on it).
    void settled();

private:
    void loadProfile();
    void rebuild();
    QWidget* card(const Row& row);
    void showProfileRequired();
    // The message for a row, prepared off the UI thread: the text, or the setup sentence that
    // stops it (empty text: the profile is missing).
    struct Prepared {
        QString text;
        std::optional<QString> issue;
    };
    static Prepared prepare(const MessagingScreensEnvironment& env, const Config& config, const DoctorProfile& profile,
                            const QString& name);

    Config _config;
    MessagingScreensEnvironment _env;
    QList<Row> _rows;
    bool _loading = true;
    std::optional<QString> _error;
    QSet<QString> _sending;
    std::optional<DoctorProfile> _profile;
    quint64 _generation = 0;
    AppEventSubscription _subscription;
    ClinicalPageHeader* _header = nullptr;
    ClinicalStatusChip* _chip = nullptr;
    ClinicalButton* _preview = nullptr;
    ClinicalButton* _copy = nullptr;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
};
