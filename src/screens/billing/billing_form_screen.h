#pragma once

#include "models/bill.h"
#include "models/doctor_profile.h"
#include "runtime/json_value.h"
#include "screens/billing/payment_celebration.h"
#include "screens/billing/billing_screen_host.h"
#include "services/app_event_subscription.h"

#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>

class AdaptiveFormScroll;
class BillingService;
class ClinicalCard;
class ClinicalPageHeader;
class ClinicalScaffold;

class ClinicalButton;
class ClinicalChoiceField;
class ClinicalOdometer;
class ClinicalStatusChip;
class ClinicalTextField;
class QVBoxLayout;

// The page on which the front desk writes one OPD bill for a patient: visit type, status,
// patient details, service lines and payment mode, validated when "Save bill" is pressed, saved
// through the billing service, then closed or handed over to the receipt's print preview.
class BillingFormScreen : public QWidget {
    Q_OBJECT
public:
    BillingFormScreen(BillingService& service, BillingScreenHost host, JsonObject patient, QWidget* parent = nullptr);
    ~BillingFormScreen() override;

    // One service line: its two fields and whether its amount was typed by hand.
    struct Line {
        ClinicalTextField* name = nullptr;
        ClinicalTextField* amount = nullptr;
        bool editedByHand = false;
        bool setting = false;
        void setAmount(double amount);
    };

    double defaultAmount(BillType type) const;
    double total() const;
    Bill::Services collectServices() const;
    BillType visitType() const { return _type; }
    void setVisitType(BillType type);
    void setStatus(const QString& status);
    void setPaymentMode(const QString& mode);
    void addLine(const QString& name, double amount);
    void removeLine(int index);
    const QList<Line*>& lines() const { return _lines; }
    ClinicalTextField* nameField() const { return _name; }
    ClinicalTextField* phoneField() const { return _phone; }
    ClinicalTextField* doctorField() const { return _doctor; }
    ClinicalButton* saveButton() const { return _save; }
    bool isSaving() const { return _saving; }
    bool isCelebrating() const { return _celebrating; }
    // The celebration playing over the total, or null.
    PaymentCelebration* celebration() const { return _celebration; }
    ClinicalCard* totalCard() const { return _totalCard; }
    void generateBill();
    void applyProfile(const DoctorProfile& profile);

    // Compact mode: a window under 600 wide with text scaled to 1.5 or more. The whole page,
    // header included, then scrolls as one; otherwise the form scrolls under the header.
    static bool compactModeFor(int windowWidth, double textScale);
    bool isCompactMode() const { return _compact; }
    // Looks at the window's width and the text scale again (on resize, show and font change).
    void updateLayoutMode();
    ClinicalScaffold* scaffold() const { return _page; }
    ClinicalPageHeader* header() const { return _header; }
    AdaptiveFormScroll* formScroll() const { return _formScroll; }

Q_SIGNALS:
    void billSaved(const QString& billId);
    void saveFailed();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void readProfile();
    void rebuildLines();
    void refreshTotal();
    void refreshTypeChoices();
    void celebrate(const Bill& bill);
    void finishSave(const Bill& bill);

    BillingService& _service;
    BillingScreenHost _host;
    JsonObject _patient;
    BillType _type = BillType::oldPatient;
    QString _mode = QStringLiteral("Cash");
    QString _status = QStringLiteral("Pending");
    std::optional<DoctorProfile> _profile;
    QList<Line*> _lines;
    bool _saving = false;
    bool _celebrating = false;
    bool _compact = false;
    ClinicalScaffold* _page = nullptr;
    ClinicalPageHeader* _header = nullptr;
    AdaptiveFormScroll* _formScroll = nullptr;
    QPointer<PaymentCelebration> _celebration;
    ClinicalCard* _totalCard = nullptr;
    ClinicalTextField* _name = nullptr;
    ClinicalTextField* _phone = nullptr;
    ClinicalTextField* _referredBy = nullptr;
    ClinicalTextField* _doctor = nullptr;
    ClinicalChoiceField* _typeField = nullptr;
    ClinicalChoiceField* _statusField = nullptr;
    ClinicalChoiceField* _modeField = nullptr;
    ClinicalStatusChip* _statusChip = nullptr;
    ClinicalOdometer* _total = nullptr;
    ClinicalButton* _save = nullptr;
    QWidget* _linesBox = nullptr;
    QVBoxLayout* _linesLayout = nullptr;
    AppEventSubscription _settings;
};
