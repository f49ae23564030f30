#pragma once

#include "screens/directory/patient_directory_environment.h"
#include "services/app_event_subscription.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ClinicalButton;
class ClinicalIconButton;
class ClinicalScaffold;
class ClinicalStatusChip;
class ClinicalTextField;
class PatientDirectoryCard;
class QVBoxLayout;

// The patient directory: the clinic's patients on this device with a search box (300 ms after
// the last keystroke; one read at a time, the latest request waiting behind it, answers that a
// newer request overtook dropped), from which staff open a record, register a patient, import
// a CSV file, export every patient as one presence-confirmed CSV file and reach the five-star
// and birthday lists. It is pinned to the database open when it was made: once that is
// rebound it shows "Clinic context changed", blocks every action and must be reopened.
class AdminDashboardScreen : public QWidget {
    Q_OBJECT
public:
    enum class DirectoryAction { exportCsv, fiveStar, birthdays };

    struct Options {
        PatientDirectoryEnvironment env;
        // Opens the patient's record above the directory (UI thread).
        std::function<void(QWidget* context, const QString& patientNumber)> openPatient;
        // The registration page, pushed above the directory; the list reloads when it closes.
        std::function<QWidget*()> registrationScreen;
        // Opens "five-star" or "birthdays" (UI thread).
        std::function<void(const QString& list)> openList;
    };

    static constexpr int kDebounceMs = 300;
    static constexpr int kEventMergeMs = 300;
    static constexpr qint64 kMaximumImportBytes = 26'214'400;

    explicit AdminDashboardScreen(Options options, QWidget* parent = nullptr);
    ~AdminDashboardScreen() override;

    // The state, for keyboard use and tests.
    const QList<JsonObject>& patients() const { return _patients; }
    QString currentQuery() const { return _currentQuery; }
    bool isLoading() const { return _loading; }
    bool loadFailed() const { return _loadFailed; }
    bool isStale() const { return _stale; }
    bool isExporting() const { return _exporting; }
    bool loadInFlight() const { return _loadInFlight; }
    std::optional<QString> queuedQuery() const { return _queuedQuery; }
    int loadGeneration() const { return _loadGeneration; }
    // "stale", "loading", "failed", "no-results", "empty" or "list".
    QString shownState() const { return _shownState; }
    ClinicalTextField* searchField() const { return _field; }
    ClinicalStatusChip* statusChip() const { return _chip; }
    ClinicalButton* addButton() const { return _add; }
    ClinicalButton* importButton() const { return _import; }
    ClinicalIconButton* menuButton() const { return _menu; }
    QWidget* contentArea() const { return _area; }
    QTimer* debounceTimer() { return &_debounce; }
    QTimer* eventRefreshTimer() { return &_eventRefresh; }
    // True while cards of the list shown are still being added below those in view.
    bool isFilling() const { return _fill.isActive(); }
    // The label of a menu item as the menu shows it now.
    QString menuLabel(DirectoryAction action) const;

    bool isDirectoryBindingCurrent() const;
    void handleMoreAction(DirectoryAction action);
    void addPatient();
    void startImport();
    // Checks the chosen file and opens the import flow for it (as if chosen in the picker).
    void importFile(const QString& chosenPath);
    void openPatient(const QString& patientNumber);
    void showMenu();
    void loadPatients(const QString& query);

    // The user sentence for a denial code of the export.
    static const QString kOnlyDoctorExports;  // "Only a doctor can export patient records."
    static QString privilegedDenialMessage(const QString& code);

Q_SIGNALS:
    // A directory read finished (kept or dropped).
    void loadFinished();
    // An export ended (whatever its outcome) with the message shown, empty when nothing was.
    void exportFinished(const QString& message);

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    bool ensureDirectoryActionCurrent();
    void discardChangedBinding();
    void handleSearchChanged(const QString& text);
    void subscribeToPatients();
    void importCsv();
    void importAfterReload();
    void exportCsv();
    void showSnack(const QString& message, bool isError = false);
    void refresh();
    // The chip and the header's actions alone.
    void refreshHeader();
    void showState(QWidget* view, const QString& state);
    // Hidden now and let go once the window has painted what replaced it.
    void retireAfterPaint(QWidget* widget);
    // How many of the list's cards, from its top, the page's view shows where the list stands.
    int listCardsInView() const;
    // One card of the list, kept from one answer to the next and filled in place.
    PatientDirectoryCard* makePatientCard();
    void fillPatientCard(PatientDirectoryCard* card, const JsonObject& row);
    void fillCards(qsizetype count);

    Options _options;
    PatientDirectoryEnvironment::Binding _openingBinding;
    // Read from the export's worker: the directory is still shown.
    std::shared_ptr<std::atomic<bool>> _shown = std::make_shared<std::atomic<bool>>(true);
    ClinicalScaffold* _page = nullptr;
    ClinicalTextField* _field = nullptr;
    ClinicalStatusChip* _chip = nullptr;
    ClinicalButton* _add = nullptr;
    ClinicalButton* _import = nullptr;
    ClinicalIconButton* _menu = nullptr;
    QWidget* _area = nullptr;
    QVBoxLayout* _areaLayout = nullptr;
    QPointer<QWidget> _areaContent;
    // State views replaced by another and cards past an answer, hidden, and let go once the
    // window has painted what replaced them (their deletion is not part of showing an answer).
    QList<QPointer<QWidget>> _retired;
    bool _retirePosted = false;
    QString _shownState;
    QString _currentQuery;
    QList<JsonObject> _patients;
    bool _loading = true;
    bool _loadFailed = false;
    bool _exporting = false;
    bool _stale = false;
    QTimer _debounce;
    QString _debounceQuery;
    QTimer _eventRefresh;
    static constexpr int kHeadCards = 10;
    static constexpr int kChunkCards = 10;
    // A frame between two batches of cards, so that the answer's first cards are painted before
    // the rest are filled (batches due at once ran ahead of the paint).
    static constexpr int kFillIntervalMs = 16;
    QTimer _fill;
    QPointer<QWidget> _fillList;
    qsizetype _filled = 0;
    // The list and its cards, made once and shown again with each answer.
    QPointer<QWidget> _list;
    std::vector<PatientDirectoryCard*> _cards;
    int _loadGeneration = 0;
    bool _loadInFlight = false;
    std::optional<QString> _queuedQuery;
    bool _focusedOnce = false;
    AppEventSubscription _bindingEvents;
    AppEventSubscription _patientEvents;
};
