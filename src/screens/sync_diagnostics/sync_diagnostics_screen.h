#pragma once

#include "screens/sync_diagnostics/sync_diagnostics_environment.h"
#include "screens/sync_diagnostics/sync_diagnostics_run.h"
#include "widgets/clinical/clinical_icon.h"

#include <QMap>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

class ClinicalButton;
class ClinicalDivider;
class ClinicalPageHeader;
class ClinicalStatusChip;
class ClinicalTextField;
class ClinicalTextLabel;
class QGridLayout;
class QScrollArea;
class QVBoxLayout;

// The support workspace for sync on one administrator device: a plain text report of this
// device, the local database, the Drive outbox, Google Drive, the registry, the LAN peers,
// the media recovery queue and the erasure clean-up, cards for refused identity writes and for
// records refused or parked in either direction, and targeted operations that append to the
// report. One run or operation at a time; every read and operation runs off the UI thread. On
// a device that is not an administrator device it shows "Admin access required" and reads
// nothing.
class SyncDiagnosticsScreen : public QWidget {
    Q_OBJECT
public:
    explicit SyncDiagnosticsScreen(SyncDiagnosticsEnvironment env, QWidget* parent = nullptr);
    ~SyncDiagnosticsScreen() override;

    // Columns of the metric cards and of the action cards for an available width.
    static int metricColumns(int width) { return width >= 900 ? 3 : width >= 600 ? 2 : 1; }
    static int actionColumns(int width) { return width >= 1080 ? 3 : width >= 600 ? 2 : 1; }
    // The identity card's items: two columns from 600, else one column with dividers.
    static int identityColumns(int width) { return width >= 600 ? 2 : 1; }
    static QString identityDay(const QString& text);

    // The state, for keyboard use and tests.
    bool adminChecked() const { return _adminChecked; }
    bool adminDenied() const { return _adminDenied; }
    bool isRunning() const { return _running; }
    std::optional<QString> activeAction() const { return _activeAction; }
    std::optional<QString> rulingChartNumber() const { return _ruling; }
    QString log() const { return _log; }
    const SyncDiagnosticsState& state() const { return _state; }
    ClinicalButton* rerunButton() const { return _rerun; }
    // The button of an operation id (the action cards and the card buttons), or null.
    ClinicalButton* operationButton(const QString& operation) const;
    QList<ClinicalButton*> rulingButtons() const;
    // The labels of the "Refused and parked records" cards, in order.
    QStringList parkedCardLabels() const;
    QWidget* refusedSection() const { return _refusedBox; }
    QWidget* identitySection() const { return _identityBox; }
    QWidget* overwriteSection() const { return _overwriteBox; }
    // The column counts in use.
    int metricColumnsShown() const { return _metricColumnsShown; }
    int actionColumnsShown() const { return _actionColumnsShown; }
    int identityColumnsShown() const { return _identityColumnsShown; }

    void runDiagnostics();
    void runOperation(const QString& operation);
    void ruleSamePatient(const QString& chartNumber);

Q_SIGNALS:
    // A run, an operation or a ruling ended.
    void workFinished();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildPage();
    // The page's sections, in order, and its header.
    QWidget* buildGlanceSection();
    // A section whose body is a column the screen fills later (`box`, `layout`).
    QWidget* buildListSection(const QString& title, const QString& description, QWidget*& box, QVBoxLayout*& layout);
    QWidget* buildActionsSection();
    QWidget* buildLogSection();
    ClinicalPageHeader* buildHeader();
    void startWork(const std::optional<QString>& operation);
    void appendLog(const QString& line);
    void showLog();
    void refresh();
    void rebuildIdentity();
    void rebuildOverwrites();
    void rebuildRefused();
    void relayoutGrids();
    QWidget* parkedCard(const QString& tone, const QString& label, const QString& title, const QString& text,
                        const QString& button, const QString& operation, ClinicalIcon icon = ClinicalIcon::none);
    bool busy() const { return _running || _activeAction.has_value(); }

    SyncDiagnosticsEnvironment _env;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    SyncDiagnosticsState _state;
    bool _adminChecked = false;
    bool _adminDenied = false;
    bool _running = true;
    std::optional<QString> _activeAction;
    std::optional<QString> _ruling;
    QString _log;

    QVBoxLayout* _root = nullptr;
    QWidget* _body = nullptr;
    ClinicalStatusChip* _runChip = nullptr;
    ClinicalStatusChip* _authChip = nullptr;
    ClinicalStatusChip* _registryChip = nullptr;
    ClinicalButton* _rerun = nullptr;
    QList<std::pair<ClinicalTextLabel*, int>> _metricValues;
    QWidget* _metricBox = nullptr;
    QGridLayout* _metricGrid = nullptr;
    QList<QWidget*> _metricCards;

    QList<ClinicalTextLabel*> _identityValues;
    QWidget* _identityItemsBox = nullptr;
    QGridLayout* _identityGrid = nullptr;
    QList<QWidget*> _identityItems;
    QList<ClinicalDivider*> _identityDividers;
    int _identityColumnsShown = 0;
    // Counts the rulings that re-read the collisions: a run or an operation that started before
    // one keeps the ruling's list instead of the one it copied at its start.
    int _collisionsRead = 0;
    QWidget* _identityBox = nullptr;
    QVBoxLayout* _identityLayout = nullptr;
    QWidget* _overwriteBox = nullptr;
    QVBoxLayout* _overwriteLayout = nullptr;
    QWidget* _refusedBox = nullptr;
    QVBoxLayout* _refusedLayout = nullptr;
    QStringList _parkedLabels;
    QMap<QString, ClinicalButton*> _cardButtons;
    QList<ClinicalButton*> _rulingButtons;
    QWidget* _actionBox = nullptr;
    QGridLayout* _actionGrid = nullptr;
    QList<QWidget*> _actionCards;
    int _metricColumnsShown = 0;
    int _actionColumnsShown = 0;
    QMap<QString, ClinicalButton*> _actionButtons;
    ClinicalStatusChip* _logChip = nullptr;
    QWidget* _progress = nullptr;
    ClinicalTextField* _logText = nullptr;
};
