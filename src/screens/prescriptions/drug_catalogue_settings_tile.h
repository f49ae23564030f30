#pragma once

#include "services/prescriptions/drug_catalogue_import_report.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class DrugDatabaseService;
class SettingsScreen;

// The Settings tile of the device's medicine catalogue: how many medicines autocomplete
// offers; tapping it imports a catalogue file (a JSON array or JSON lines), and while the
// catalogue is empty "Import the starter list" shipped with the program imports that. An
// import's busy flag is the page's, so the tile made again meanwhile still says "Importing"
// and starts no second one; its result is a dialog on the page. Counting and importing run
// off the UI thread.
class DrugCatalogueSettingsTile : public QWidget {
    Q_OBJECT
public:
    // Asks for a file and hands its path on (empty when cancelled); UI thread, never blocking.
    using FilePicker = std::function<void(QWidget* context, std::function<void(const QString& path)> chosen)>;

    DrugCatalogueSettingsTile(SettingsScreen* page, DrugDatabaseService& catalogue, FilePicker picker = {},
                              QWidget* parent = nullptr);

    static FilePicker dialogPicker();
    static QString starterListResource() { return QStringLiteral(":/halvyra/assets/data/drug_catalogue_starter.jsonl"); }
    // The tile's text for a catalogue count (none when it could not be read).
    static QString countText(std::optional<int> count);

    // -1 until the count is read, -2 when it could not be.
    int count() const { return _count; }
    bool importing() const;
    // Asks for a file, as a tap on the tile does.
    void chooseFile();
    void importFile(const QString& path);
    void importStarterList();

Q_SIGNALS:
    void countShown(int count);
    // The result shown, as its dialog's title and message (nothing when the import failed
    // outside its report).
    void importFinished(const QString& title, const QString& message);

private:
    // What an import ends with: the file could not be read, or the catalogue's report.
    struct Result {
        bool unreadable = false;
        DrugCatalogueImportReport report;
    };
    void reload();
    void rebuild();
    void startImport(std::function<Result()> work);
    void setImporting(bool importing);

    QPointer<SettingsScreen> _page;
    DrugDatabaseService& _catalogue;
    FilePicker _picker;
    QWidget* _tile = nullptr;
    int _count = -1;
    bool _importing = false;  // without a page
};
