#pragma once

#include "screens/patients/patient_screens_environment.h"
#include "screens/visits/visit_screens_environment.h"
#include "services/consultation_mode.h"
#include "services/visits/key_phrase.h"
#include "services/visits/note_stock_room.h"
#include "widgets/clinical/clinical_allergy_record.h"
#include "widgets/clinical/clinical_pop_guard.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class ClinicalAllergyBanner;
class ClinicalButton;
class ClinicalCard;
class ClinicalChoiceChip;
class ClinicalPageHeader;
class ClinicalProgress;
class ClinicalSection;
class ClinicalStatusChip;
class ClinicalTextField;
class ClinicalTextLabel;
class QVBoxLayout;

// The clinical note of one visit in four SOAP boxes on the visit's appointment row: saved as a
// draft, signed once (the boxes are then read-only), and afterwards added to with addenda. It
// carries the visit's consultation mode with its telemedicine advisory and the hand-off to the
// patient, and starts the visit's other work: a template, the last visit's note, a
// prescription, dispensing and the patient's summary. Every store call runs off the UI thread;
// the screen re-reads the row after each of its writes.
class LeaveWithoutSaving;

class EncounterNoteScreen : public QWidget, public ClinicalPopGuard {
    Q_OBJECT
public:
    // `patientEnv`, when given, is handed on to the prescription screen.
    EncounterNoteScreen(VisitScreensEnvironment env, QString visitId, QString patientName,
                        std::optional<PatientScreensEnvironment> patientEnv = std::nullopt, QWidget* parent = nullptr);
    ~EncounterNoteScreen() override;

    // The actions (the buttons run the same).
    void save();
    void sign();
    void addAddendum();
    void setMode(ConsultationMode mode);
    void useTemplate();
    void startFromLastVisit();
    void prescribe();
    // Issues one item from the store room against this visit, re-reading the patient's allergy
    // answer before the choice and again before the write.
    void dispense();
    void openSummary();
    void contactPatient();
    void reload() { load(false); }
    // Back with typed text that is not saved asks first: the doctor keeps writing, or leaves
    // and the text is dropped.
    bool allowsPop() const override;
    bool hasUnsavedText() const;

    // What is shown.
    bool isLoading() const { return _loading; }
    bool isBusy() const { return _busy; }
    bool isDispensing() const { return _dispensing; }
    bool isMissing() const { return _missing; }
    bool loadFailed() const { return _loadFailed; }
    bool isSigned() const;
    ConsultationMode mode() const;
    bool firstConsultation() const { return !_firstKnown || _first; }
    const JsonObject& row() const { return _row; }
    const QString& patientName() const { return _patientName; }
    ClinicalAllergyAvailability allergyAvailability() const { return _availability; }
    const ClinicalAllergyRecord& allergyRecord() const { return _allergy; }
    bool allergyReadyForActions() const;
    QString statusText() const;
    QString subtitleText() const;
    ClinicalTextField* box(int index) const { return _boxes.value(index); }
    ClinicalButton* button(const QString& key) const;
    QList<ClinicalChoiceChip*> modeChips() const { return _modeChips; }
    // Completed loads (the visit and its allergy answer), for waiting on.
    int loads() const { return _loads; }
    const QList<KeyPhrase>& phrases() const { return _phrases; }
    // The text last typed but left unsigned because another signature was already stored; the
    // addendum dialog offers it.
    const QString& unsignedText() const { return _unsignedText; }

    // "dd MMM yyyy, hh:mm a" in local time, empty when the value is not a date-time.
    static QString formatStamp(const JsonValue& value);
    // The visit's day and booked time for the patient's summary ("14 Mar 2028, 10:00 AM"), or
    // the day alone when no time was booked; empty when the day is unreadable.
    static QString visitStamp(const JsonObject& row);
    // "<name>, Reg. No. <number>[, <council>]".
    static QString signatureFor(const DoctorProfile& profile);

Q_SIGNALS:
    void loaded();

private:
    // The page's parts, built once by the constructor in this order.
    void buildHeader();
    void buildStateCards();
    void buildModeSection();
    void buildNoteSection();
    void buildAddendaSection();
    QList<QWidget*> buildActions();
    void followSignIn();
    void loadPhrases();
    void load(bool keepBoxes);
    void loadAllergies();
    void loadHistory();
    void applyRow(const JsonObject& row, bool keepBoxes);
    void failLoad();
    void setBusy(bool busy);
    void refresh();
    void rebuildMode();
    void rebuildAddenda();
    QWidget* advisoryCard();
    void expand(int index);
    void appendToBoxes(const QStringList& texts);
    void snack(const QString& message, int tone);
    void signConfirmed(const QString& line);
    QStringList trimmedBoxes() const;
    // Reads the patient's allergy answer again and hands on whether dispensing may go on.
    void recheckAllergiesForDispense(std::function<void(bool safe)> then);
    void offerStock(std::shared_ptr<NoteStockRoom> stock, QList<std::pair<NoteStockRoom::Item, NoteStockRoom::Batch>> items);
    void askQuantity(std::shared_ptr<NoteStockRoom> stock, NoteStockRoom::Item item, NoteStockRoom::Batch batch);
    void finishDispense();

    VisitScreensEnvironment _env;
    QString _visitId;
    QString _patientName;
    std::optional<PatientScreensEnvironment> _patientEnv;

    JsonObject _row;
    QList<KeyPhrase> _phrases;
    bool _first = true;
    bool _firstKnown = false;
    bool _loading = true;
    bool _busy = false;
    bool _missing = false;
    bool _loadFailed = false;
    bool _expanding = false;
    bool _dispensing = false;
    ClinicalAllergyRecord _allergy;
    ClinicalAllergyAvailability _availability = ClinicalAllergyAvailability::loading;
    int _loads = 0;
    quint64 _loadSequence = 0;
    QString _unsignedText;
    std::unique_ptr<LeaveWithoutSaving> _leave;  // the question before unsaved text is left
    bool _maySign = false;  // who is signed in may sign: decided at opening and at each sign-in change
    int _userListener = -1;
    int _rosterListener = -1;

    ClinicalPageHeader* _header = nullptr;
    ClinicalStatusChip* _status = nullptr;
    ClinicalAllergyBanner* _banner = nullptr;
    ClinicalProgress* _progress = nullptr;
    ClinicalCard* _missingCard = nullptr;
    ClinicalTextLabel* _missingText = nullptr;
    QWidget* _content = nullptr;
    ClinicalCard* _signedCard = nullptr;
    ClinicalTextLabel* _signedText = nullptr;
    ClinicalSection* _modeSection = nullptr;
    QWidget* _modeBody = nullptr;
    QVBoxLayout* _modeLayout = nullptr;
    QList<ClinicalChoiceChip*> _modeChips;
    QString _modeShown;
    ClinicalSection* _noteSection = nullptr;
    QList<ClinicalTextField*> _boxes;
    ClinicalSection* _addendaSection = nullptr;
    QWidget* _addendaBody = nullptr;
    QVBoxLayout* _addendaLayout = nullptr;
    ClinicalTextLabel* _stockNote = nullptr;
    ClinicalTextLabel* _signRefusal = nullptr;  // why this user may not sign, under the note
    QList<std::pair<QString, ClinicalButton*>> _buttons;
};
