#pragma once

#include "services/consent/consent_event.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Database;

// The consent events of a signed form that is being filed, kept on this device (device setting
// "consent_form_ledger_pending_" + form id) from before the form is filed until its last ledger
// entry is stored. A signed form filed just before a crash would otherwise stand in the record
// with no consent entries, since the form's capture lives only in memory: the consent screen
// completes such events under their own ids when it next opens for the patient. The record is
// written before the form's filing intent is begun, so that a form a crash left unfiled is found
// there too and its file and intent discarded once proven unfiled.
// Calls are synchronous and made off the UI thread.
class ConsentPendingSignedForms {
public:
    static const QString kKeyPrefix;  // "consent_form_ledger_pending_"

    struct Form {
        QString formId;
        QString patientId;
        QString date;  // the form's day as printed on it ("dd MMM yyyy")
        QList<ConsentEvent> events;
        QString relativePath;  // where the signed PDF is (to be) written; empty in a record without one
        QString fileName;      // the document's file name
    };

    struct Dependencies {
        std::function<std::shared_ptr<Database>()> database;  // the open handle, or null
        std::function<void(const QString& key, const QString& value)> saveSetting;
        std::function<void(const QString& key)> removeSetting;
    };

    explicit ConsentPendingSignedForms(Dependencies dependencies);

    void record(const Form& form) const;
    void clear(const QString& formId) const;
    // The record's removal as part of another commit (`tx`, the open transaction). This run
    // still counts the form as its own until `noteCleared` is called once that commit is over,
    // so a commit that fails leaves the form protected as before.
    void clearInTransaction(Database& tx, const QString& formId) const;
    static void noteCleared(const QString& formId);
    // The patient's forms still waiting for ledger entries, oldest key first; an unreadable
    // record is skipped.
    QList<Form> pendingFor(const QString& patientId) const;
    // Whether this run of the program recorded the form and has not cleared it: its capture may
    // still be live in an open form, so nothing of it is discarded.
    static bool isRecordedByThisRun(const QString& formId);

    static QString encode(const Form& form);
    static std::optional<Form> decode(const QString& text);

private:
    Dependencies _deps;
};
