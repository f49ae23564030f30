#pragma once

#include "services/clinic_users/clinic_user.h"

#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>

class ClinicUserStore;
class ClinicalButton;
class ClinicalTextField;
class QStackedLayout;

// Asks who is using the device before anything of the clinic is shown, whenever the roster has
// at least one gated user (active, with a PIN) and nobody is signed in. It wraps the whole
// navigator, so the sign-in covers every screen. A roster that cannot be read keeps the clinic
// hidden ("Staff sign-in unavailable" with a retry). Wrong PINs count towards the store's
// attempt limit; while a user must wait, the card says for how long.
class ClinicSignInGate : public QWidget {
    Q_OBJECT
public:
    enum class View { loading, failed, child, signIn };

    explicit ClinicSignInGate(QWidget* child, ClinicUserStore* store = nullptr, QWidget* parent = nullptr);
    ~ClinicSignInGate() override;
    // A gate around `child`, or around an empty box when there is none.
    static ClinicSignInGate* aboveNavigator(QWidget* child);

    View view() const { return _view; }
    QString error() const { return _error; }
    std::optional<QString> selectedUser() const { return _selected; }
    QList<ClinicUser> eligibleUsers() const { return _eligible.value_or(QList<ClinicUser>{}); }
    bool isBusy() const { return _busy; }
    ClinicalTextField* pinField() const { return _pin; }

    void load();
    void select(const QString& userId);
    void signIn();

    static QString supportAddress();
    static QString wrongPin() { return QStringLiteral("That PIN was not right."); }
    static QString waitText(std::int64_t seconds);

Q_SIGNALS:
    void viewChanged();

private:
    void refresh();
    QWidget* buildSignInCard();
    QWidget* buildFailedCard();

    ClinicUserStore* _store;
    QPointer<QWidget> _child;
    QStackedLayout* _stack;
    QPointer<QWidget> _page;
    ClinicalTextField* _pin = nullptr;
    std::optional<QList<ClinicUser>> _eligible;
    std::optional<QString> _selected;
    QString _error;
    bool _busy = false;
    bool _loadFailed = false;
    bool _rebuildPage = false;
    int _generation = 0;
    int _rosterListener = 0;
    int _userListener = 0;
    View _view = View::loading;
};
