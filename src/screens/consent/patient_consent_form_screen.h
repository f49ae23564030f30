#pragma once

#include "models/captured_signature.h"
#include "services/consent/consent_event.h"
#include "services/consent/consent_purpose.h"
#include "services/privacy/privacy_notice.h"
#include "widgets/clinical/clinical_pop_guard.h"

#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class ClinicalButton;
class ConsentStore;
class PatientConsentFormPersistence;
class PrivacyNoticeStore;
class QVBoxLayout;
class SignaturePad;

// The page the clinic hands the patient on the tablet: one sentence per purpose, the clinic's
// privacy notice and a box to sign in. "I agree — finish" files a one-page PDF of what the
// patient saw with their signature as a sealed "consent_form" document and appends one signed
// consent event per purpose; it closes with true only when all of that is stored. The save runs
// in stages whose results the pending capture keeps, so that a retry carries on where the last
// attempt stopped and never makes a second PDF, file, document or ledger entry. The back action
// cannot close it; "Hand it back" does, with false.
class PatientConsentFormScreen : public QWidget, public ClinicalPopGuard {
    Q_OBJECT
public:
    using Authority = std::function<bool()>;

    enum class Stage { preparingForm, resolvingPath, writingMedia, filingDocument, writingLedger, notifyingCaller };

    // What the first attempt to finish captured, reused by every later attempt.
    struct Capture {
        bool prepared = false;  // false until the first attempt has prepared its events
        Instant capturedAt;
        QString formId;
        QList<ConsentEvent> events;
        QList<ConsentPurpose> purposes;
        PrivacyNotice notice;
        CapturedSignature signature;
        QString detail;
        QSet<QString> savedLedgerIds;
        std::optional<QString> clinicName;
        QStringList clinicLines;
        QByteArray pdf;
        std::optional<QString> relativePath;
        std::optional<QString> absolutePath;
        std::optional<QString> intentKey;
        std::optional<QString> contentHash;
        bool pendingLedgerRecorded = false;
        bool mediaWriteStarted = false;
        bool mediaWritten = false;
        bool documentFiled = false;
        int pdfBuilds = 0;

        bool hasSavedWork() const { return mediaWriteStarted || mediaWritten || documentFiled || !savedLedgerIds.isEmpty(); }
        QString date() const;  // the capture day, "dd MMM yyyy"
        void wipePdf();
        ~Capture() { wipePdf(); }
    };

    struct AttemptResult;

    PatientConsentFormScreen(QString patientNumber, QString patientName, QList<ConsentPurpose> purposes, QString detail,
                             Authority authority, std::shared_ptr<PatientConsentFormPersistence> persistence,
                             std::shared_ptr<ConsentStore> store, QWidget* parent = nullptr);
    ~PatientConsentFormScreen() override;

    bool allowsPop() const override { return false; }

    void setSignature(const CapturedSignature& signature);
    void finish();
    void clearSignature();
    void handBack();

    bool isSaving() const { return _saving; }
    bool isWriteBlocked() const { return _erasureMessage || _authorityMessage; }
    std::optional<QString> erasureMessage() const { return _erasureMessage; }
    std::optional<QString> authorityMessage() const { return _authorityMessage; }
    const Capture* capture() const { return _capture.get(); }
    const PrivacyNotice& notice() const { return _notice; }
    int attempts() const { return _attempts; }
    int noticeLoads() const { return _noticeLoads; }
    QWidget* pad() const;
    static QString stageMessage(Stage stage);

    // A hook run off the UI thread at the named boundaries of a save, each once its durable work
    // is done ("form_prepared", "pending_recorded", "intent_begun", "media_written",
    // "document_filed", "ledger_written" after each entry, "pending_cleared"), for tests that stop
    // the process there.
    static void setStepHook(std::function<void(const QString& step)> hook);

Q_SIGNALS:
    void noticeLoaded();
    void attemptEnded();

private:
    void apply(const AttemptResult& result);
    void loadNotice();
    void rebuild();
    void refreshButtons();
    void close(bool result);

    QString _number;
    QString _name;
    QList<ConsentPurpose> _purposes;
    QString _detail;
    Authority _authority;
    std::shared_ptr<PatientConsentFormPersistence> _persistence;
    std::shared_ptr<ConsentStore> _store;
    PrivacyNotice _notice;
    CapturedSignature _signature;
    std::shared_ptr<Capture> _capture;
    bool _saving = false;
    bool _closed = false;
    std::shared_ptr<std::atomic<bool>> _gone = std::make_shared<std::atomic<bool>>(false);
    std::optional<QString> _erasureMessage;
    std::optional<QString> _authorityMessage;
    int _attempts = 0;
    int _noticeLoads = 0;

    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
    QPointer<SignaturePad> _pad;
    QPointer<ClinicalButton> _finishButton;
    QPointer<ClinicalButton> _clearButton;
    QPointer<ClinicalButton> _handBackButton;
};
