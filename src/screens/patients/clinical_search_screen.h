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
    void showStateView(ClinicalStateKind kind, const QString& title, const QString& message, ClinicalIcon icon,
                       const QString& state);

    PatientScreensEnvironment _env;
    PatientScreensEnvironment::Binding _binding;
    ClinicalTextField* _field = nullptr;
    QList<ClinicalChoiceChip*> _chips;
    QVBoxLayout* _areaLayout = nullptr;
    QWidget* _area = nullptr;
    // The area's parts, kept between answers: one state message (remade only when its
    // content changes), the count line, and the hit cards in order (hidden beyond the hits).
    ClinicalStateView* _stateView = nullptr;
    QString _stateKey;
    ClinicalTextLabel* _countLine = nullptr;
    QList<ClinicalSearchHitCard*> _cards;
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
