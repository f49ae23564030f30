#include "screens/csv_import/csv_import_preview_screen.h"

#include "runtime/halvyra_error.h"
#include "screens/shell_widgets.h"
#include "services/csv_import/csv_decode_exception.h"
#include "services/csv_import/csv_import_cancelled.h"
#include "services/csv_import/csv_import_coordinator.h"
#include "services/csv_import/csv_import_coordinator_exception.h"
#include "services/csv_import/csv_import_limits.h"
#include "services/csv_import/file_csv_byte_source.h"
#include "services/csv_import/patient_csv_field.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_data_table.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/ui_task.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QVBoxLayout>

namespace {

QString sentenceOf(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CsvImportCoordinatorException& e) {
        return e.userMessage();
    } catch (const CsvDecodeException& e) {
        return e.userMessage();
    } catch (const PrivilegedActionDenied& e) {
        const auto clause = describePresenceDenial(e.denialCode());
        return QStringLiteral("The import was not confirmed") + (clause ? QStringLiteral(": ") + *clause : QString()) +
               QStringLiteral(". Nothing was imported.");
    } catch (const HalvyraError&) {
        return QStringLiteral("The import could not be finalized. No partial patient changes were saved.");
    } catch (...) {
        return QStringLiteral("The CSV import could not continue.");
    }
}

QString count(const char* label, std::int64_t n) { return QString::fromLatin1(label) + QStringLiteral(": ") + QString::number(n); }

QString valueText(const JsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isInteger())
        return QString::number(v.toInteger());
    return QString();
}

}  // namespace

CsvImportPreviewScreen::CsvImportPreviewScreen(CoordinatorFactory factory, OpenPathPicker openPicker,
                                               SavePathPicker savePicker, QWidget* parent)
    : QWidget(parent), _factory(std::move(factory)), _openPicker(std::move(openPicker)), _savePicker(std::move(savePicker))
{
    if (!_openPicker)
        _openPicker = [this] {
            return QFileDialog::getOpenFileName(this, QStringLiteral("Choose a patient CSV file"), QString(),
                                                QStringLiteral("CSV files (*.csv *.txt)"));
        };
    if (!_savePicker)
        _savePicker = [this](const QString& name) {
            return QFileDialog::getSaveFileName(this, QStringLiteral("Save rows needing review"), name,
                                                QStringLiteral("CSV files (*.csv)"));
        };
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    _status = ShellWidgets::text(QString(), ShellWidgets::Role::body);
    _progress = new ClinicalProgress(QStringLiteral("Reading the file"));
    _tableHost = new QWidget;
    auto* tableLayout = new QVBoxLayout(_tableHost);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    _primary = new ClinicalButton(QStringLiteral("Choose CSV file"), ClinicalButtonVariant::primary);
    _secondary = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    _primary->setAccessibleName(QStringLiteral("Choose CSV file"));
    _secondary->setAccessibleName(QStringLiteral("Cancel"));
    layout->addWidget(_status);
    layout->addWidget(_progress);
    layout->addWidget(ShellWidgets::row({_primary, _secondary}));
    layout->addWidget(_tableHost, 1);
    auto* page = new ClinicalScaffold(body);
    page->setHeader(new ClinicalPageHeader(QStringLiteral("Import patients from CSV")));
    page->setMaxContentWidth(1360);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    setObjectName(QStringLiteral("csv-import-preview"));
    showStep(Step::choosing);
}

CsvImportPreviewScreen::~CsvImportPreviewScreen()
{
    // Leaving before the commit: the staging copy goes; a running pass stops at its next check.
    _token.cancel();
    if (_coordinator && !_sessionId.isEmpty() && _step != Step::committing) {
        auto coordinator = _coordinator;
        const QString id = _sessionId;
        (void)QtConcurrent::run([coordinator, id] {
            try {
                coordinator->discard(id);
            } catch (...) {
            }
        });
    }
}

QString CsvImportPreviewScreen::statusText() const { return _status->text(); }

void CsvImportPreviewScreen::showStep(Step step)
{
    _step = step;
    const auto set = [](ClinicalButton* b, const QString& label, std::function<void()> action, bool visible = true) {
        b->setLabel(label);
        b->setAccessibleName(label);
        b->setOnPressed(std::move(action));
        b->setVisible(visible);
    };
    _progress->setVisible(step == Step::analysing || step == Step::staging || step == Step::committing);
    switch (step) {
    case Step::choosing:
        _status->setText(QStringLiteral("Choose a CSV file exported from a spreadsheet (at most 25 MB, 100,000 rows)."));
        set(_primary, QStringLiteral("Choose CSV file"), [this] {
            const QString path = _openPicker();
            if (!path.isEmpty())
                openFile(path);
        });
        set(_secondary, QString(), {}, false);
        break;
    case Step::analysing:
        _progress->setLabel(QStringLiteral("Reading the file"));
        _progress->setValue(std::nullopt);
        set(_primary, QStringLiteral("Choose CSV file"), {}, false);
        set(_secondary, QStringLiteral("Cancel"), [this] { _token.cancel(); });
        break;
    case Step::confirming:
        set(_primary, QStringLiteral("Confirm columns and check rows"), [this] { confirmLayout(); });
        set(_secondary, QStringLiteral("Choose another file"), [this] { showStep(Step::choosing); });
        break;
    case Step::staging:
        _progress->setLabel(QStringLiteral("Reading and validating rows"));
        _progress->setValue(0.0);
        set(_primary, QString(), {}, false);
        set(_secondary, QStringLiteral("Cancel"), [this] { _token.cancel(); });
        break;
    case Step::preview:
        set(_primary, QStringLiteral("Import patients"), [this] { commit(); });
        set(_secondary, QStringLiteral("Discard"), [this] { discardAndClose(); });
        break;
    case Step::committing:
        _progress->setLabel(QStringLiteral("Importing patients in one step"));
        _progress->setValue(std::nullopt);
        set(_primary, QString(), {}, false);
        set(_secondary, QString(), {}, false);
        break;
    case Step::done:
        set(_primary, QStringLiteral("Save rows needing review"), [this] { saveReviewRows(); });
        set(_secondary, QStringLiteral("Close"), [this] { discardAndClose(); });
        break;
    case Step::failed:
        set(_primary, QStringLiteral("Choose another file"), [this] { showStep(Step::choosing); });
        set(_secondary, _sessionId.isEmpty() ? QString() : QStringLiteral("Discard"), [this] { discardAndClose(); },
            !_sessionId.isEmpty());
        break;
    }
}

void CsvImportPreviewScreen::fail(const QString& sentence)
{
    _status->setText(sentence);
    showStep(Step::failed);
}

void CsvImportPreviewScreen::setTable(const QStringList& columns, const QList<QStringList>& rows)
{
    QList<ClinicalDataColumn> cols;
    for (const auto& c : columns)
        cols.append(ClinicalDataColumn{c, false});
    QList<ClinicalDataRow> data;
    int n = 0;
    for (const auto& r : rows)
        data.append(ClinicalDataRow{QString::number(++n), r, {}});
    delete _table;
    _table = new ClinicalDataTable(cols, data, QStringLiteral("Import rows"), 860);
    _tableHost->layout()->addWidget(_table);
}

void CsvImportPreviewScreen::openFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > CsvImportLimits::maxSourceBytes) {
        fail(CsvImportCoordinatorException::messageFor(QStringLiteral("invalid_source_size")));
        return;
    }
    try {
        _coordinator = _factory();
    } catch (...) {
        fail(sentenceOf(std::current_exception()));
        return;
    }
    _source = std::make_shared<FileCsvByteSource>(path, info.fileName(), info.size());
    analyse();
}

void CsvImportPreviewScreen::analyse()
{
    _token = CsvCancellationToken();
    showStep(Step::analysing);
    _status->setText(QStringLiteral("Reading the layout of ") + _source->displayName() + QStringLiteral("…"));
    auto coordinator = _coordinator;
    auto source = _source;
    const CsvCancellationToken token = _token;
    UiTask::run(this, [coordinator, source, token] { return coordinator->analyze(source, token); },
                [this](UiTask::Outcome<CsvAnalysis> outcome) {
                    if (!outcome.ok()) {
                        try {
                            std::rethrow_exception(outcome.failure);
                        } catch (const CsvImportCancelled&) {
                            showStep(Step::choosing);
                            return;
                        } catch (...) {
                        }
                        fail(sentenceOf(outcome.failure));
                        return;
                    }
                    _analysis = *outcome.value;
                    QList<QStringList> rows;
                    for (const auto& p : _analysis->proposals)
                        rows.append({p.header, p.destination ? PatientCsvFields::label(*p.destination) : QStringLiteral("Not imported"),
                                     QString::number(qRound(p.confidence * 100)) + u'%', p.explanation});
                    setTable({QStringLiteral("Column"), QStringLiteral("Patient field"), QStringLiteral("Confidence"),
                              QStringLiteral("Why")},
                             rows);
                    QString line = QStringLiteral("%1 columns, separator %2, encoding %3.")
                                       .arg(_analysis->columnCount)
                                       .arg(CsvDelimiters::name(_analysis->delimiter), CsvEncodingKindNames::name(_analysis->encoding));
                    if (_analysis->encodingNeedsConfirmation || _analysis->delimiterNeedsConfirmation
                        || _analysis->headerNeedsConfirmation)
                        line += QStringLiteral(" Check the encoding, separator and header row before you go on.");
                    _status->setText(line);
                    showStep(Step::confirming);
                });
}

void CsvImportPreviewScreen::confirmLayout()
{
    if (!_analysis)
        return;
    _analysis = _analysis->copyWith(false, false, false);
    stage();
}

void CsvImportPreviewScreen::stage()
{
    QList<CsvColumnMapping> mappings;
    for (const auto& p : _analysis->proposals)
        if (p.destination)
            mappings.append(CsvColumnMapping{{p.sourceIndex}, *p.destination, false, true, QStringLiteral(" ")});
    PatientCsvNormalizationOptions options;
    options.dateOrderConfirmed = true;
    options.referenceDateUtc = Instant::fromQDateTime(QDateTime::currentDateTimeUtc());
    _token = CsvCancellationToken();
    showStep(Step::staging);
    _status->setText(QStringLiteral("Checking every row. Patients are not changed yet."));
    auto coordinator = _coordinator;
    auto source = _source;
    const CsvAnalysis analysis = *_analysis;
    const CsvCancellationToken token = _token;
    QPointer<CsvImportPreviewScreen> self(this);
    UiTask::run(
        this,
        [coordinator, source, analysis, mappings, options, token, self] {
            return coordinator->stage(analysis, mappings, options, source, token, [self](const CsvImportProgress& p) {
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, p] {
                        if (!self || self->_step != Step::staging)
                            return;
                        self->_sessionId = p.sessionId;
                        self->_progress->setValue(p.fraction());
                        self->_progress->setDetail(QStringLiteral("%1 rows checked").arg(p.rowsChecked));
                    },
                    Qt::QueuedConnection);
            });
        },
        [this](UiTask::Outcome<CsvImportProgress> outcome) {
            if (!outcome.ok()) {
                fail(sentenceOf(outcome.failure));
                return;
            }
            onStaged(*outcome.value);
        });
}

void CsvImportPreviewScreen::onStaged(const CsvImportProgress& last)
{
    _sessionId = last.sessionId;
    if (last.phase == CsvImportPhase::cancelled) {
        _sessionId.clear();
        _status->setText(QStringLiteral("Import cancelled"));
        showStep(Step::confirming);
        return;
    }
    auto coordinator = _coordinator;
    const QString id = _sessionId;
    UiTask::run(this, [coordinator, id] { return std::make_pair(coordinator->loadPlan(id), coordinator->loadReview(id)); },
                [this](UiTask::Outcome<std::pair<CsvImportPlan, CsvImportReview>> outcome) {
                    if (!outcome.ok()) {
                        fail(sentenceOf(outcome.failure));
                        return;
                    }
                    const auto& [plan, review] = *outcome.value;
                    _plan = plan;
                    _status->setText(QStringList{count("New patients", plan.newPatients), count("Matched", plan.matchedPatients),
                                                 count("Repaired", plan.repairedRows), count("Needs review", plan.ambiguousRows),
                                                 count("Rejected", plan.rejectedRows)}
                                         .join(QStringLiteral(" · ")));
                    QList<QStringList> rows;
                    static const char* const statuses[] = {"Valid", "Repaired", "Needs review", "Rejected"};
                    for (const auto& r : review.rows) {
                        QStringList codes;
                        for (const auto& i : r.issues)
                            codes.append(i.code);
                        rows.append({QString::number(r.sourceRecord), QString::fromLatin1(statuses[int(r.disposition)]),
                                     valueText(r.values.value(QStringLiteral("patient_name"))),
                                     valueText(r.values.value(QStringLiteral("mobile_number"))), codes.join(QStringLiteral(", "))});
                    }
                    setTable({QStringLiteral("Row"), QStringLiteral("Status"), QStringLiteral("Name"), QStringLiteral("Mobile"),
                              QStringLiteral("Issues")},
                             rows);
                    showStep(Step::preview);
                });
}

void CsvImportPreviewScreen::commit()
{
    showStep(Step::committing);
    _status->setText(QStringLiteral("Confirm on this device to import. All patients are written together or not at all."));
    auto coordinator = _coordinator;
    const QString id = _sessionId;
    UiTask::run(this, [coordinator, id] { return coordinator->commit(id, CsvImportPolicy{}); },
                [this](UiTask::Outcome<CsvImportResult> outcome) {
                    if (!outcome.ok()) {
                        _status->setText(sentenceOf(outcome.failure));
                        showStep(Step::preview);
                        return;
                    }
                    _result = *outcome.value;
                    QStringList lines{count("New patients", _result->inserted), count("Updated", _result->updated),
                                      count("Repaired", _result->repaired), count("Needs review", _result->ambiguous),
                                      count("Rejected", _result->rejected), count("Matched", _result->matched)};
                    for (const auto& w : _result->warnings)
                        lines.append(w.message);
                    _status->setText(QStringLiteral("Import complete. ") + lines.join(QStringLiteral(" · ")));
                    showStep(Step::done);
                });
}

void CsvImportPreviewScreen::saveReviewRows()
{
    const QString path = _savePicker(QStringLiteral("patient_import_rows_needing_review.csv"));
    if (path.isEmpty())
        return;
    auto coordinator = _coordinator;
    const QString id = _sessionId;
    UiTask::run(this, [coordinator, id, path] { coordinator->exportRejectedRows(id, path); },
                [this](UiTask::Outcome<void> outcome) {
                    _status->setText(outcome.ok() ? QStringLiteral("The rows needing review were saved.")
                                                  : QStringLiteral("The rows needing review could not be saved."));
                });
}

void CsvImportPreviewScreen::discardAndClose()
{
    auto coordinator = _coordinator;
    const QString id = _sessionId;
    _sessionId.clear();
    if (coordinator && !id.isEmpty())
        UiTask::run(this, [coordinator, id] { coordinator->discard(id); }, [](UiTask::Outcome<void>) {});
    delete _table;
    _table = nullptr;
    _analysis.reset();
    _plan.reset();
    showStep(Step::choosing);
}
