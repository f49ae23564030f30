#pragma once

#include "runtime/json_value.h"
#include "screens/prescriptions/prescription_screens_environment.h"
#include "services/consultation_mode.h"
#include "services/prescriptions/medicine_item.h"
#include "widgets/clinical/clinical_allergy_record.h"
#include "widgets/clinical/clinical_pop_guard.h"

#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

class ClinicalAllergyBanner;
class ClinicalButton;
class ClinicalCard;
class ClinicalIconButton;
class ClinicalScaffold;
class ClinicalStatusChip;
class ClinicalTextField;
class ClinicalTextLabel;
class QVBoxLayout;

// The editor in which a doctor writes a digital prescription for one patient: complaint and
// diagnosis, medicines searched in the drug catalogue or typed, and advice. The patient's last
// prescription and the device's favourites can be applied first. Save stays disabled until the
// patient's allergy answer is read and safe, reads it again at the moment of saving, and pops
// the screen with true once the document is filed. Leaving it with anything written and not
// saved (Escape, the back control) asks first.
class LeaveWithoutSaving;

class DigitalPrescriptionScreen : public QWidget, public ClinicalPopGuard {
    Q_OBJECT
public:
    DigitalPrescriptionScreen(PrescriptionScreensEnvironment env, QString patientId, QString patientName,
                              std::optional<ConsultationMode> mode = std::nullopt, QWidget* parent = nullptr);
    ~DigitalPrescriptionScreen() override;

    // The rows as the document would take them now.
    QList<MedicineItem> medicines() const;
    JsonObject buildPrescriptionData() const;
    ClinicalAllergyAvailability allergyAvailability() const { return _availability; }
    bool allergyReadyForSave() const;
    int rowCount() const { return int(_rows.size()); }

    // Stable text for the header's chip ("1 medicine group", "3 medicine groups").
    static QString groupCountText(int count);
    // "05 Mar 2025", or "the last visit" when the value is no date.
    static QString formatPrescriptionDate(const JsonValue& value);

    // Whether anything is written that a save has not filed yet.
    bool hasUnsavedContent() const;
    bool allowsPop() const override;

Q_SIGNALS:
    // After each search answer has been shown (tests wait on it).
    void optionsShown(int row, int count);
    void saveFinished(bool saved);
    void favouritesLoaded();
    void lastPrescriptionLoaded();
    void allergiesLoaded();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row;

    void loadFavourites(std::function<void()> then = nullptr);
    void loadLastPrescription();
    void loadAllergies();
    void refreshHeader();
    void refreshSaveEnabled();
    void refreshFavourites();
    void renumber();

    Row* addRow(const MedicineItem& item);
    void addMedicine();
    void removeMedicine(Row* row);
    void clearRows();
    void search(Row* row);
    void showOptions(Row* row, const QList<JsonObject>& options);
    void clearOptions(Row* row);
    void hideOptions(Row* row);
    void highlight(Row* row, int index);
    void pick(Row* row, int index);
    MedicineItem itemOf(const Row* row) const;

    void applyStoredPrescription(const QString& complaint, const QString& diagnosis, const QList<JsonObject>& medicines,
                                 const QString& message, const QString& notes);
    void repeatLastPrescription();
    void saveAsFavourite();
    void storeFavourite(const QString& name);
    void setMedicineError(std::optional<QString> error);
    void generateAndSave();
    void finishSave();

    PrescriptionScreensEnvironment _env;
    QString _patientId;
    QString _patientName;
    std::optional<ConsultationMode> _mode;

    ClinicalTextField* _complaint = nullptr;
    ClinicalTextField* _diagnosis = nullptr;
    ClinicalTextField* _notes = nullptr;
    QList<Row*> _rows;
    QVBoxLayout* _rowList = nullptr;
    ClinicalCard* _medicineWarning = nullptr;
    ClinicalTextLabel* _medicineWarningText = nullptr;
    std::optional<QString> _medicineError;

    bool _saving = false;
    bool _saveInFlight = false;
    bool _savingFavourite = false;
    std::unique_ptr<LeaveWithoutSaving> _leave;  // the question before unsaved work is left
    QList<PrescriptionFavourite> _favourites;
    std::optional<JsonObject> _lastPrescription;
    bool _lastPrescriptionLookedUp = false;
    ClinicalAllergyRecord _allergy;
    ClinicalAllergyAvailability _availability = ClinicalAllergyAvailability::loading;

    ClinicalScaffold* _page = nullptr;
    ClinicalAllergyBanner* _banner = nullptr;
    ClinicalStatusChip* _chip = nullptr;
    ClinicalButton* _save = nullptr;
    QWidget* _favouritesBox = nullptr;
    QVBoxLayout* _favouritesLayout = nullptr;
    ClinicalButton* _repeat = nullptr;
    QWidget* _repeatRow = nullptr;
    ClinicalButton* _saveFavourite = nullptr;
    QList<ClinicalButton*> _favouriteChips;
    int _searchSerial = 0;
    bool _maySign = false;  // who is signed in may sign: decided at opening and at each sign-in change
    int _userListener = -1;
    int _rosterListener = -1;
};
