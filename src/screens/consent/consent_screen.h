#pragma once

#include "runtime/instant.h"
#include "services/consent/consent_event.h"
#include "services/consent/consent_purpose.h"
#include "services/privacy/privacy_notice.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class ConsentPendingSignedForms;
class ConsentStore;
class PatientConsentFormPersistence;
class QVBoxLayout;

// "Consent and privacy" for one patient: the standing per purpose, the ledger's whole history,
// spoken agreements and withdrawals recorded as new entries, the tablet handed over for a signed
// form, and the way to the clinic's privacy notice. Nothing here edits or removes an entry.
// Opened from the patient record hub ("Open consent"); every ledger write carries the hub's
// write-authority callback. Reads and writes run on the thread pool.
class ConsentScreen : public QWidget {
    Q_OBJECT
public:
    using Authority = std::function<bool()>;
    using FormOpener = std::function<QWidget*(const QList<ConsentPurpose>& purposes, const QString& detail)>;

    struct KeptEntry {
        QString id;
        Instant at;
    };

    // The ledger, the signed forms' persistence and the part-saved forms' records are the
    // clinic's (all set).
    ConsentScreen(QString patientNumber, QString patientName, Authority authority, std::shared_ptr<ConsentStore> store,
                  std::shared_ptr<PatientConsentFormPersistence> persistence,
                  std::shared_ptr<ConsentPendingSignedForms> pending, QWidget* parent = nullptr);

    bool isLoaded() const { return _events.has_value(); }
    bool isBusy() const { return _busy; }
    const QList<ConsentEvent>& events() const;
    int unreadable() const { return _unreadable; }
    int loads() const { return _loads; }
    const QHash<QString, KeptEntry>& keptEntries() const { return _kept; }
    // The chip text of a purpose's card.
    QString chipText(ConsentPurpose purpose) const;

    void setConsent(ConsentPurpose purpose, bool granted);
    void openProcedureForm();
    void openForm(const QList<ConsentPurpose>& purposes, const QString& detail = QString());
    void openNotice();

    static QString label(ConsentPurpose purpose);
    static QString description(ConsentPurpose purpose);
    static QString methodPhrase(ConsentMethod method);
    static QString day(const Instant& at);

Q_SIGNALS:
    void loaded();
    void writeEnded();

private:
    void load();
    void rebuild();
    QWidget* purposeCard(ConsentPurpose purpose);
    QWidget* historyCard(const ConsentEvent& event);

    QString _number;
    QString _name;
    Authority _authority;
    std::shared_ptr<ConsentStore> _store;
    std::shared_ptr<PatientConsentFormPersistence> _persistence;
    std::shared_ptr<ConsentPendingSignedForms> _pending;
    std::optional<QList<ConsentEvent>> _events;
    int _unreadable = 0;
    PrivacyNotice _notice;
    bool _busy = false;
    int _loads = 0;
    QHash<QString, KeptEntry> _kept;

    class ClinicalPageHeader* _header = nullptr;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
};
