#pragma once

#include "services/privacy/retention.h"
#include "services/security/privileged_action_grant.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class ClinicalButton;
class QVBoxLayout;
class RetentionService;

// "Records due for review": the records the clinic's retention policy no longer requires, and
// (for a user who may) the change of that policy under the presence confirmation. Deletes nothing.
class RetentionReviewScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        RetentionService* service = nullptr;  // required (ArgumentError "service")
        // ClinicUserStore can(changeRetentionPolicy); the program's store when null.
        std::function<bool()> mayChange;
        // PrivilegedActionGuard::authorize(changeRetentionPolicy, digest, "retention", "clinic_policy");
        // throws PrivilegedActionDenied. Blocks (the presence prompt): run off the UI thread.
        std::function<PrivilegedActionGrant(const QByteArray& digest)> authorize;
    };

    explicit RetentionReviewScreen(Options options, QWidget* parent = nullptr);

    // "Standard 3 years · Paediatric 3 after age 18 · Medico-legal 10 years"
    static QString policySummary(const RetentionPolicy& policy);
    // dd/MM/yyyy, or "not recorded".
    static QString day(const std::optional<QDate>& date);
    // Opens the policy dialog (the button's action).
    void editPolicy();

Q_SIGNALS:
    void loaded();
    void saveFinished();

private:
    void load();
    void rebuild();
    QWidget* policySection();
    QWidget* recordCard(const RetentionRecord& record);
    void authorizeAndSave(const RetentionPolicy& policy);

    Options _o;
    std::optional<QList<RetentionRecord>> _records;
    RetentionPolicy _policy;
    bool _mayChange = false;
    bool _saving = false;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
};
