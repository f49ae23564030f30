#pragma once

#include "screens/patients/patient_screens_environment.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_state_kind.h"

#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <optional>

class ClinicalChoiceChip;
class ClinicalScaffold;
class ClinicalSearchHitCard;
class ClinicalStateView;
class ClinicalTextField;
class ClinicalTextLabel;
class QVBoxLayout;

// The clinic-wide search page: one field searches every field of patients, bills,
// appointments, documents and messages through the clinical index while the user types
// (140 ms after the last keystroke, one query at a time, answers of superseded requests
// dropped), five chips restrict the kinds, and a hit that belongs to a patient opens it. The
// database binding is pinned when the page is made: once it changes the page shows and opens
// nothing until it is reopened.
class ClinicalSearchScreen : public QWidget {
    Q_OBJECT
public:
    explicit ClinicalSearchScreen(PatientScreensEnvironment env, QWidget* parent = nullptr);
    ~ClinicalSearchScreen() override;

    static constexpr int kDebounceMs = 140;

    ClinicalTextField* searchField() const { return _field; }
    QList<ClinicalChoiceChip*> filterChips() const { return _chips; }
    QTimer* debounceTimer() { return &_debounce; }
    const std::optional<ClinicalSearchResults>& results() const { return _results; }
    bool isLoading() const { return _loading; }
    bool queryInFlight() const { return _inFlight.has_value(); }
    QSet<ClinicalSearchEntity> selectedKinds() const { return _kinds; }
    // The result area's state: "start", "unavailable-context", "searching", "unavailable",
    // "results" or "no-results".
    QString shownState() const { return _shownState; }
    QWidget* resultArea() const { return _area; }
    // True while cards of the answer shown are still to be added below those in view.
    bool isFilling() const { return _fill.isActive(); }
    bool bindingIsCurrent() const;

    // The field's change (debounced), its submit (at once), and a chip's toggle.
    void onChanged(const QString& text);
    void run(const QString& text);
    void toggleFilter(ClinicalSearchEntity kind);
    void open(const ClinicalSearchHit& hit);

    static QString label(ClinicalSearchEntity kind);

Q_SIGNALS:
    // A hit of a patient was opened.
    void patientOpened(const QString& patientId);
    // A query finished and its answer was shown or dropped.
    void queryFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool _focusedOnce = false;
    struct InFlight {
        QSet<ClinicalSearchEntity> kinds;
        qint64 sequence = 0;
        QString text;
    };
    void finish(const std::optional<ClinicalSearchResults>& results);
    void discardChangedBinding();
    // Brings the result area to the state the fields describe, reusing what it shows.
    void rebuildResults();
    // Gives the next `count` cards their hits (the cards of the head shown with the list, the
    // others shown with their box once every hit has its card).
    void fillCards(qsizetype count);
    void fillAll();
    void showStateView(ClinicalStateKind kind, const QString& title, const QString& message, ClinicalIcon icon,
                       const QString& state);

    PatientScreensEnvironment _env;
    PatientScreensEnvironment::Binding _binding;
    ClinicalScaffold* _page = nullptr;
    ClinicalTextField* _field = nullptr;
    QList<ClinicalChoiceChip*> _chips;
    QVBoxLayout* _areaLayout = nullptr;
    QWidget* _area = nullptr;
    // The area's parts, kept between answers: one state message (remade only when its
    // content changes) and the list: the count line, then the hit cards in order (hidden
    // beyond the hits). The first kHeadCards cards sit in the list itself and are filled
    // with the answer, covering the view; the others sit in a second box, filled while it is
    // hidden, kChunkCards per turn of the event loop, and shown at once when all are: a
    // widget shown inside a shown page lays the whole page out again, and a box that grows
    // repaints it, so a keystroke waits for the cards in view and the rest costs one pass.
    static constexpr int kHeadCards = 16;
    static constexpr int kChunkCards = 8;
    ClinicalStateView* _stateView = nullptr;
    QString _stateKey;
    QWidget* _list = nullptr;
    QVBoxLayout* _listLayout = nullptr;
    ClinicalTextLabel* _countLine = nullptr;
    QWidget* _rest = nullptr;
    QList<ClinicalSearchHitCard*> _cards;
    qsizetype _filled = 0;
    QTimer _fill;
    QTimer _debounce;
    QString _debounceText;
    std::optional<ClinicalSearchResults> _results;
    bool _loading = false;
    qint64 _sequence = 0;
    std::optional<InFlight> _inFlight;
    std::optional<QString> _pending;
    QSet<ClinicalSearchEntity> _kinds;
    QString _shownState;
};
