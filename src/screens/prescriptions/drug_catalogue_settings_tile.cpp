#include "screens/prescriptions/drug_catalogue_settings_tile.h"

#include "runtime/ui_task.h"
#include "screens/settings/settings_screen.h"
#include "screens/shell_widgets.h"
#include "services/prescriptions/drug_database_service.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_snackbar.h"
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
    rebuild();
    reload();
}

DrugCatalogueSettingsTile::FilePicker DrugCatalogueSettingsTile::dialogPicker()
{
    return [](QWidget* context, std::function<void(const QString&)> chosen) {
        auto* dialog = new QFileDialog(context, QStringLiteral("Choose a drug catalogue file"));
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilters({QStringLiteral("Drug catalogue (*.json *.jsonl *.txt)"), QStringLiteral("All files (*)")});
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& path) { chosen(path); });
        QObject::connect(dialog, &QDialog::rejected, dialog, [chosen] { chosen(QString()); });
        dialog->open();
    };
}

QString DrugCatalogueSettingsTile::reportText(const DrugCatalogueImportReport& report)
{
    const auto medicines = [](int n) { return QString::number(n) + (n == 1 ? QStringLiteral(" medicine") : QStringLiteral(" medicines")); };
    if (report.ok())
        return QStringLiteral("Imported ") + medicines(report.imported) + u'.';
    if (report.imported > 0)
        return QStringLiteral("The import stopped after ") + medicines(report.imported) +
               QStringLiteral(" were added to the catalogue: ") + *report.failure;
    return *report.failure;
}

void DrugCatalogueSettingsTile::reload()
{
    DrugDatabaseService* catalogue = &_catalogue;
    UiTask::run(
        this, [catalogue] { return catalogue->catalogueCount(); },
        [this](UiTask::Outcome<int> outcome) {
            _count = outcome.ok() ? *outcome.value : -2;
            rebuild();
            Q_EMIT countShown(_count);
        });
}

void DrugCatalogueSettingsTile::rebuild()
{
    if (_tile) {
        _tile->hide();
        _tile->deleteLater();
    }
    QString text;
    if (_importing)
        text = QStringLiteral("Importing medicines into the catalogue\u2026");
    else if (_count == -1)
        text = QStringLiteral("Counting the medicines on this device\u2026");
    else if (_count == -2)
        text = QStringLiteral("The catalogue on this device could not be opened.");
    else if (_count == 0)
        text = QStringLiteral("No medicines yet. Import a catalogue file or the starter list; names typed in prescriptions "
                              "are added as they are saved.");
    else
        text = QString::number(_count) + (_count == 1 ? QStringLiteral(" medicine") : QStringLiteral(" medicines")) +
               QStringLiteral(" on this device, offered while a medicine name is typed in a prescription.");
    auto* importFileButton = new ClinicalButton(QStringLiteral("Import a catalogue file"), ClinicalButtonVariant::secondary);
    importFileButton->setObjectName(QStringLiteral("drug-catalogue-import-file"));
    importFileButton->setBusy(_importing);
    QList<QWidget*> buttons{importFileButton};
    if (!_importing)
        importFileButton->setOnPressed([this] {
            QPointer<DrugCatalogueSettingsTile> self(this);
            _picker(this, [self](const QString& path) {
                if (self && !path.isEmpty())
                    self->importFile(path);
            });
        });
    if (_count == 0) {
        auto* starter = new ClinicalButton(QStringLiteral("Import the starter list"), ClinicalButtonVariant::secondary);
        starter->setObjectName(QStringLiteral("drug-catalogue-import-starter"));
        if (!_importing)
            starter->setOnPressed([this] { importStarterList(); });
        buttons << starter;
    }
    QWidget* trailing = ShellWidgets::column(buttons, 8);
    const QString title = QStringLiteral("Medicine catalogue");
    _tile = _page ? _page->buildSettingTile(text, ClinicalIcon::search, title, nullptr, trailing)
                  : ShellWidgets::column(QList<QWidget*>{ShellWidgets::text(title, ShellWidgets::Role::label),
                                                         ShellWidgets::text(text, ShellWidgets::Role::muted), trailing},
                                         8);
    _tile->setObjectName(QStringLiteral("drug-catalogue-tile-card"));
    layout()->addWidget(_tile);
}

void DrugCatalogueSettingsTile::importFile(const QString& path)
{
    if (_importing)
        return;
    _importing = true;
    rebuild();
    DrugDatabaseService* catalogue = &_catalogue;
    UiTask::run(
        this, [catalogue, path] { return catalogue->importCatalogueFile(path); },
        [this](UiTask::Outcome<DrugCatalogueImportReport> outcome) {
            finishImport(outcome.ok() ? *outcome.value
                                      : DrugCatalogueImportReport{0, QStringLiteral("The catalogue on this device could not be opened.")});
        });
}

void DrugCatalogueSettingsTile::importStarterList()
{
    if (_importing)
        return;
    _importing = true;
    rebuild();
    DrugDatabaseService* catalogue = &_catalogue;
    UiTask::run(
        this,
        [catalogue] {
            QFile file(starterListResource());
            if (!file.open(QIODevice::ReadOnly))
                return DrugCatalogueImportReport{0, DrugDatabaseService::unreadableMessage()};
            return catalogue->importCatalogue(QString::fromUtf8(file.readAll()));
        },
        [this](UiTask::Outcome<DrugCatalogueImportReport> outcome) {
            finishImport(outcome.ok() ? *outcome.value
                                      : DrugCatalogueImportReport{0, QStringLiteral("The catalogue on this device could not be opened.")});
        });
}

void DrugCatalogueSettingsTile::finishImport(const DrugCatalogueImportReport& report)
{
    _importing = false;
    const QString message = reportText(report);
    if (_page)
        _page->showStatus(message, report.ok() ? ClinicalStatusTone::success : ClinicalStatusTone::danger);
    else
        ClinicalSnackbar::show(this, message, report.ok() ? ClinicalStatusTone::success : ClinicalStatusTone::danger);
    Q_EMIT importFinished(message);
    reload();
}
