#pragma once

#include "services/prescriptions/drug_catalogue_import_report.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class DrugDatabaseService;
class SettingsScreen;

// The Settings tile of the device's drug catalogue: how many medicines it holds, "Import a
// catalogue file" (a JSON array or JSON lines file) and, while it is empty, "Import the starter
// list" shipped with the program. Counting and importing run off the UI thread.
class DrugCatalogueSettingsTile : public QWidget {
    Q_OBJECT
public:
    // Asks for a file and hands its path on (empty when cancelled); UI thread, never blocking.
    using FilePicker = std::function<void(QWidget* context, std::function<void(const QString& path)> chosen)>;

    DrugCatalogueSettingsTile(SettingsScreen* page, DrugDatabaseService& catalogue, FilePicker picker = {},
                              QWidget* parent = nullptr);

    static FilePicker dialogPicker();
    static QString starterListResource() { return QStringLiteral(":/halvyra/assets/data/drug_catalogue_starter.jsonl"); }
    // What the tile says after an import.
    static QString reportText(const DrugCatalogueImportReport& report);

    int count() const { return _count; }
    void importFile(const QString& path);
    void importStarterList();

Q_SIGNALS:
    void countShown(int count);
    void importFinished(const QString& message);

private:
    void reload();
    void rebuild();
    void finishImport(const DrugCatalogueImportReport& report);

    QPointer<SettingsScreen> _page;
    DrugDatabaseService& _catalogue;
    FilePicker _picker;
    QWidget* _tile = nullptr;
    int _count = -1;  // -1: not read yet; -2: the catalogue could not be opened
    bool _importing = false;
};
