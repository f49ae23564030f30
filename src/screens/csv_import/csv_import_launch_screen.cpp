/*
 * Checks a picked file, builds a coordinator for it and pushes the preview page, then acts on the
 * value that page closes with. chooseFile() asks the picker for a path and passes it to
 * openFile(), which either shows a refusal in the notice or hands a byte source and the
 * coordinator to the preview. onPreviewClosed() turns the returned integer into a completion
 * action and queues the follow-up on the event loop.
 */
#include "screens/csv_import/csv_import_launch_screen.h"

#include "screens/csv_import/csv_import_completion_action.h"
#include "screens/csv_import/csv_import_preview_screen.h"
#include "screens/shell_widgets.h"
#include "services/csv_import/csv_import_coordinator.h"
#include "services/csv_import/csv_import_coordinator_exception.h"
#include "services/csv_import/csv_import_limits.h"
#include "services/csv_import/file_csv_byte_source.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_card_tone.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QVBoxLayout>

CsvImportLaunchScreen::CsvImportLaunchScreen(CoordinatorFactory factory, OpenPathPicker openPicker,
                                             ViewPatients viewPatients, QWidget* parent)
    : QWidget(parent), _factory(std::move(factory)), _openPicker(std::move(openPicker)),
      _viewPatients(std::move(viewPatients))
{
    // Without a picker from the caller the platform file dialog is used, so chooseFile() can call
    // _openPicker without testing it.
    if (!_openPicker)
        _openPicker = [this] {
            return QFileDialog::getOpenFileName(this, QStringLiteral("Choose a patient CSV file"), QString(),
                                                QStringLiteral("CSV files (*.csv *.txt)"));
        };
    _choose = new ClinicalButton(QStringLiteral("Choose CSV file"), ClinicalButtonVariant::primary, [this] { chooseFile(); });
    _choose->setIcon(ClinicalIcon::inboxOutline);
    auto* text = ShellWidgets::text(QStringLiteral("Choose a patient CSV file exported from a spreadsheet or another "
                                                   "system. It is analyzed, mapped and reviewed on this device before "
                                                   "any patient record changes."),
                                    ShellWidgets::Role::body);
    text->setWrap(true);
    _notice = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    _notice->setWrap(true);
    _notice->setVisible(false);
    auto* card = new ClinicalCard(ShellWidgets::column({text, _notice, ShellWidgets::row({_choose})}, 16));
    auto* page = new ClinicalScaffold(card);
    auto* header = new ClinicalPageHeader(QStringLiteral("Patient CSV import"));
    header->setEyebrow(QStringLiteral("PATIENT DATA"));
    page->setHeader(header);
    page->setMaxContentWidth(1360);
    page->setShowBackControl(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    setObjectName(QStringLiteral("csv-import-launch"));
}

// Text left over from an earlier refusal stays in the hidden label, so visibility decides whether
// there is a notice at all.
QString CsvImportLaunchScreen::notice() const { return _notice->isVisible() ? _notice->text() : QString(); }

void CsvImportLaunchScreen::chooseFile()
{
    const QString path = _openPicker();
    // QFileDialog gives an empty path when the user cancels; the page and any notice on it then
    // stay as they are.
    if (!path.isEmpty())
        openFile(path);
}

bool CsvImportLaunchScreen::openFile(const QString& path)
{
    const auto refuse = [this](const QString& text) {
        _notice->setText(text);
        _notice->setVisible(true);
        return false;
    };
    const QFileInfo info(path);
    // isFile() is false for a missing path and for a folder, and both get the same message as an
    // oversized file. A file of exactly maxSourceBytes still passes.
    if (!info.isFile() || info.size() > CsvImportLimits::maxSourceBytes)
        return refuse(CsvImportCoordinatorException::messageFor(QStringLiteral("invalid_source_size")));
    // The navigator is looked up before the factory runs, so no coordinator is made when there is
    // nowhere to push the preview.
    auto* nav = ClinicalNavigator::of(this);
    if (!nav)
        return refuse(QStringLiteral("The import page could not be opened."));
    std::shared_ptr<CsvImportCoordinator> coordinator;
    try {
        coordinator = _factory();
    } catch (...) {
        return refuse(QStringLiteral("The clinic database is not open, so nothing can be imported yet."));
    }
    // A factory that returns null is refused with the same words as one that throws.
    if (!coordinator)
        return refuse(QStringLiteral("The clinic database is not open, so nothing can be imported yet."));
    _notice->setVisible(false);
    auto source = std::make_shared<FileCsvByteSource>(info.absoluteFilePath(), info.fileName(), info.size());
    _preview = new CsvImportPreviewScreen(source, coordinator);
    // The close callback is held by the navigator and may run after this page is gone, so it goes
    // through a QPointer instead of a bare this.
    QPointer<CsvImportLaunchScreen> self(this);
    nav->push(_preview, [self](std::optional<QVariant> value) {
        if (self)
            self->onPreviewClosed(value);
    });
    return true;
}

void CsvImportLaunchScreen::onPreviewClosed(std::optional<QVariant> value)
{
    _preview = nullptr;
    // No value means the preview closed without a completed import, so this page simply stays open
    // for another choice.
    if (!value)
        return;
    if (CsvImportCompletionAction(value->toInt()) == CsvImportCompletionAction::importAnotherFile) {
        // Pushed once the closing page has gone.
        QMetaObject::invokeMethod(this, [this] { chooseFile(); }, Qt::QueuedConnection);
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (_viewPatients)
                _viewPatients();
        },
        Qt::QueuedConnection);
}
