/*
 * Shows how many medicines autocomplete has, offers the imports and runs them in the background.
 * The tile is drawn at once and drawn again when the count arrives; without a page it is also
 * redrawn when an import starts or ends. A chosen file and the starter list meet in startImport,
 * which sets the busy flag, hands the work to UiTask and reports the result. With a page, the busy
 * flag lives there and changing it replaces this widget, so the picker and import callbacks hold
 * guarded pointers and check them before use.
 */
#include "screens/prescriptions/drug_catalogue_settings_tile.h"

#include "runtime/ui_task.h"
#include "screens/settings/settings_screen.h"
#include "screens/shell_widgets.h"
#include "services/prescriptions/drug_database_service.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QFile>
#include <QFileDialog>
#include <QVBoxLayout>

DrugCatalogueSettingsTile::DrugCatalogueSettingsTile(SettingsScreen* page, DrugDatabaseService& catalogue, FilePicker picker,
                                                     QWidget* parent)
    : QWidget(parent), _page(page), _catalogue(catalogue), _picker(picker ? std::move(picker) : dialogPicker())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Drawn before the count is known, so the tile has content while reload is still running;
    // _count is -1 then, which gives the import prompt.
    rebuild();
    reload();
}

DrugCatalogueSettingsTile::FilePicker DrugCatalogueSettingsTile::dialogPicker()
{
    return [](QWidget* context, std::function<void(const QString&)> chosen) {
        auto* dialog = new QFileDialog(context, QStringLiteral("Choose a medicine catalogue file"));
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilters({QStringLiteral("Medicine catalogue (*.json *.jsonl *.ndjson *.txt)"), QStringLiteral("All files (*)")});
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& path) { chosen(path); });
        // Cancelling answers with an empty path, so the caller hears back in that case too;
        // chooseFile drops the empty answer.
        QObject::connect(dialog, &QDialog::rejected, dialog, [chosen] { chosen(QString()); });
        dialog->open();
    };
}

QString DrugCatalogueSettingsTile::countText(std::optional<int> count)
{
    if (!count)
        return QStringLiteral("Import a medicine list for prescription autocomplete.");
    if (*count == 0)
        return QStringLiteral("No catalogue imported. Autocomplete offers only medicines you have typed before.");
    return QString::number(*count) + QStringLiteral(" medicines available for autocomplete. Import again to replace them.");
}

bool DrugCatalogueSettingsTile::importing() const
{
    return _page ? _page->state().catalogueBusy : _importing;
}

void DrugCatalogueSettingsTile::setImporting(bool importing)
{
    // With a page the flag is kept there; the call replaces this tile, so nothing of it is touched
    // afterwards.
    if (_page) {
        _page->setCatalogueBusy(importing);  // makes the page's tile again
        return;
    }
    _importing = importing;
    rebuild();
}

void DrugCatalogueSettingsTile::reload()
{
    // The worker gets a plain pointer to the catalogue and nothing of the widget, which belongs to
    // the UI thread. The catalogue has to outlive the task.
    DrugDatabaseService* catalogue = &_catalogue;
    UiTask::run(
        this, [catalogue] { return catalogue->catalogueCount(); },
        [this](UiTask::Outcome<int> outcome) {
            // On the tile -2 reads the same as -1, since rebuild turns a negative count into no
            // count, but listeners of countShown can tell that the read failed.
            _count = outcome.ok() ? *outcome.value : -2;
            rebuild();
            Q_EMIT countShown(_count);
        });
}

void DrugCatalogueSettingsTile::rebuild()
{
    // The old tile may hold the very button whose press led here (starter button, startImport,
    // setImporting, rebuild), so it is deleted later, not inside its own handler. Hiding it first
    // keeps two tiles from showing together.
    if (_tile) {
        _tile->hide();
        _tile->deleteLater();
    }
    const bool busy = importing();
    const QString text = countText(_count >= 0 ? std::optional<int>(_count) : std::nullopt);
    QWidget* trailing = nullptr;
    // Busy is tested before the empty catalogue, so with a count of 0 a running import shows the
    // chip and not a button that would start another.
    if (busy) {
        trailing = new ClinicalStatusChip(QStringLiteral("Importing"), ClinicalStatusTone::info);
        trailing->setObjectName(QStringLiteral("drug-catalogue-importing"));
    } else if (_count == 0) {
        auto* starter = new ClinicalButton(QStringLiteral("Import the starter list"), ClinicalButtonVariant::secondary,
                                           [this] { importStarterList(); });
        starter->setObjectName(QStringLiteral("drug-catalogue-import-starter"));
        trailing = starter;
    }
    const QString title = QStringLiteral("Medicine catalogue");
    std::function<void()> tap;
    if (!busy)
        tap = [this] { chooseFile(); };
    _tile = _page ? _page->buildSettingTile(text, ClinicalIcon::search, title, tap, trailing)
                  : ShellWidgets::column(QList<QWidget*>{ShellWidgets::text(title, ShellWidgets::Role::label),
                                                         ShellWidgets::text(text, ShellWidgets::Role::muted)},
                                         8);
    if (!_page && trailing)
        _tile->layout()->addWidget(trailing);
    _tile->setObjectName(QStringLiteral("drug-catalogue-tile-card"));
    _tile->setProperty("tileText", text);
    _tile->setEnabled(!busy);
    layout()->addWidget(_tile);
}

void DrugCatalogueSettingsTile::chooseFile()
{
    if (importing())
        return;
    // The picker answers later, and the tile may have been replaced by then.
    QPointer<DrugCatalogueSettingsTile> self(this);
    _picker(this, [self](const QString& path) {
        if (self && !path.isEmpty())
            self->importFile(path);
    });
}

void DrugCatalogueSettingsTile::importFile(const QString& path)
{
    DrugDatabaseService* catalogue = &_catalogue;
    // Reading the file is part of the background work too, so a large one does not stall the
    // window. An unreadable file returns before importCatalogue is reached, which leaves the
    // catalogue as it was.
    startImport([catalogue, path] {
        const std::optional<QString> text = DrugDatabaseService::readCatalogueFile(path);
        return text ? Result{false, catalogue->importCatalogue(*text)} : Result{true, {}};
    });
}

void DrugCatalogueSettingsTile::importStarterList()
{
    DrugDatabaseService* catalogue = &_catalogue;
    startImport([catalogue] {
        QFile file(starterListResource());
        if (!file.open(QIODevice::ReadOnly))
            return Result{true, {}};
        return Result{false, catalogue->importCatalogue(QString::fromUtf8(file.readAll()))};
    });
}

void DrugCatalogueSettingsTile::startImport(std::function<Result()> work)
{
    if (importing())
        return;
    // The import outlives this tile when the page makes it again: its end is the page's.
    QPointer<SettingsScreen> page = _page;
    // Both pointers and the context are taken before setImporting, because that call can replace
    // this tile. With the page as context, the result still arrives when the tile is gone.
    QPointer<DrugCatalogueSettingsTile> self(this);
    QObject* context = page ? static_cast<QObject*>(page.data()) : this;
    setImporting(true);
    UiTask::run(context, std::move(work), [page, self](UiTask::Outcome<Result> outcome) {
        // The busy state ends before the outcome is examined, so a failed task does not leave the
        // tile on "Importing".
        if (page)
            page->setCatalogueBusy(false);  // the tile made again reads the count anew
        else if (self) {
            self->setImporting(false);
            self->reload();
        }
        // A failure outside the catalogue's report ends the import without a message.
        if (!outcome.ok())
            return;
        const Result& result = *outcome.value;
        QString title;
        QString message;
        ClinicalDialogKind kind = ClinicalDialogKind::destructive;
        if (result.unreadable) {
            title = QStringLiteral("That file could not be read");
            message = QStringLiteral("Choose a JSON or NDJSON catalogue file. Nothing on this device was changed.");
        } else if (result.report.ok()) {
            kind = ClinicalDialogKind::information;
            title = QStringLiteral("Catalogue imported");
            message = QString::number(result.report.imported)
                      + QStringLiteral(" medicines are now available in prescription autocomplete. Importing again replaces "
                                       "them, so a corrected file can simply be imported over this one.");
        } else {
            title = QStringLiteral("The catalogue could not be imported");
            message = *result.report.failure;
        }
        QWidget* host = page ? static_cast<QWidget*>(page.data()) : self.data();
        if (!host)
            return;
        // A page that is out of sight gets no dialog, but importFinished below is still sent if
        // this tile exists.
        if (!page || page->isVisible()) {
            auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::primary);
            close->setObjectName(QStringLiteral("drug-catalogue-dialog-close"));
            // The press handler needs the dialog, so it is set after the dialog exists. When none
            // could be shown, the button has no dialog to own it and is deleted here.
            if (ClinicalDialog* dialog = showClinicalDialog(host, title, kind, {close}, message))
                close->setOnPressed([dialog] {
                    if (ClinicalNavigator* nav = ClinicalNavigator::of(dialog))
                        nav->popRouteOf(dialog, std::nullopt);
                });
            else
                close->deleteLater();
        }
        if (self)
            Q_EMIT self->importFinished(title, message);
    });
}
