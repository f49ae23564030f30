#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class ClinicalButton;
class ClinicalTextLabel;
class CsvImportCoordinator;
class CsvImportPreviewScreen;

// The page behind the route "/import-patients-csv" (the patient directory's "Import CSV"
// action, until the directory is built): "Choose CSV file" picks a file and opens the import
// preview page for it with a coordinator of the clinic database. When that page closes after
// a committed import, "Import another file" picks the next file at once and "View patients"
// opens the patient search in place of this page.
class CsvImportLaunchScreen : public QWidget {
    Q_OBJECT
public:
    using CoordinatorFactory = std::function<std::unique_ptr<CsvImportCoordinator>()>;
    using OpenPathPicker = std::function<QString()>;
    // Opens the patient list after an import (the route host's "/clinical-search").
    using ViewPatients = std::function<void()>;

    CsvImportLaunchScreen(CoordinatorFactory factory, OpenPathPicker openPicker = {}, ViewPatients viewPatients = {},
                          QWidget* parent = nullptr);

    // Opens the preview page for the file at path (as if chosen in the file dialog); false,
    // with the reason shown, when the file cannot be imported.
    bool openFile(const QString& path);
    void chooseFile();

    void setViewPatients(ViewPatients viewPatients) { _viewPatients = std::move(viewPatients); }

    CsvImportPreviewScreen* preview() const { return _preview; }
    ClinicalButton* chooseButton() const { return _choose; }
    QString notice() const;

private:
    void onPreviewClosed(std::optional<QVariant> value);

    CoordinatorFactory _factory;
    OpenPathPicker _openPicker;
    ViewPatients _viewPatients;
    CsvImportPreviewScreen* _preview = nullptr;
    ClinicalButton* _choose = nullptr;
    ClinicalTextLabel* _notice = nullptr;
};
