#include "screens/csv_import/csv_import_preview_screen.h"

#include "runtime/halvyra_error.h"
#include "screens/csv_import/csv_import_progress_dialog.h"
#include "screens/csv_import/csv_mapping_panel.h"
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
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_card_tone.h"
#include "widgets/clinical/clinical_choice.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_section.h"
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
    _mappingHost = new QWidget;
    auto* mappingLayout = new QVBoxLayout(_mappingHost);
    mappingLayout->setContentsMargins(0, 0, 0, 0);
    mappingLayout->setSpacing(32);
    {
        // Regional interpretation: kept across files; staging takes the values when it starts.
        auto* country = new ClinicalChoiceField(
            QStringLiteral("Default phone country"),
            {ClinicalChoice{QStringLiteral("IN"), QStringLiteral("India (+91)"), {}, ClinicalIcon::phone},
             ClinicalChoice{QStringLiteral("US"), QStringLiteral("United States (+1)"), {}, ClinicalIcon::phone},
             ClinicalChoice{QStringLiteral("GB"), QStringLiteral("United Kingdom (+44)"), {}, ClinicalIcon::phone}},
            ClinicalChoicePresentation::dropdown);
        country->setHelpText(QStringLiteral("Used only when a phone number has no country calling code."));
        country->setValue(QVariant(_phoneCountry));
        country->setOnChanged([this, country](std::optional<QVariant> v) {
            if (v)
                _phoneCountry = v->toString();
            country->setValue(QVariant(_phoneCountry));
        });
        _dateOrderField = new ClinicalChoiceField(
            QStringLiteral("Numeric date order"),
            {ClinicalChoice{int(CsvDateOrder::dayMonthYear), QStringLiteral("Day / month / year"), {}, ClinicalIcon::calendarToday},
             ClinicalChoice{int(CsvDateOrder::monthDayYear), QStringLiteral("Month / day / year"), {}, ClinicalIcon::calendarToday},
             ClinicalChoice{int(CsvDateOrder::yearMonthDay), QStringLiteral("Year / month / day"), {}, ClinicalIcon::calendarToday}},
            ClinicalChoicePresentation::dropdown);
        _dateOrderField->setHelpText(QStringLiteral("Controls dates such as 03/04/2026; named months are unaffected."));
        _dateOrderField->setValue(QVariant(int(_dateOrder)));
        _dateOrderField->setOnChanged([this](std::optional<QVariant> v) {
            // Changing the order leaves its confirmation as it was.
            if (v)
                setDateOrder(CsvDateOrder(v->toInt()), _dateOrderConfirmed);
        });
        _dateOrderConfirm = new ClinicalChoiceChip(QStringLiteral("I confirm this numeric date order"), ClinicalIcon::check);
        _dateOrderConfirm->setCheckable(true);
        _dateOrderConfirm->setChecked(_dateOrderConfirmed);
        _dateOrderConfirm->setToolTip(
            QStringLiteral("Required before staging because the same number can represent different dates."));
        connect(_dateOrderConfirm, &QAbstractButton::toggled, this, [this](bool on) { _dateOrderConfirmed = on; });
        auto* hint = ShellWidgets::text(
            QStringLiteral("Required before staging because the same number can represent different dates."),
            ShellWidgets::Role::small);
        auto* choices = ShellWidgets::row({country, _dateOrderField}, 24, false);
        auto* card = new ClinicalCard(ShellWidgets::column({choices, ShellWidgets::column({_dateOrderConfirm, hint}, 4)}, 16));
        auto* regional = new ClinicalSection(QStringLiteral("Regional interpretation"), card);
        regional->setDescription(QStringLiteral("Set the defaults used to normalize incomplete phone numbers and numeric dates."));
        mappingLayout->addWidget(regional);
    }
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
    _updateMatchedChip = new ClinicalChoiceChip(QStringLiteral("Update safely matched patients"), ClinicalIcon::sync);
    _updateMatchedChip->setCheckable(true);
    _updateMatchedChip->setChecked(_updateMatched);
    _updateMatchedChip->setToolTip(QStringLiteral("Empty CSV cells never erase existing clinical information."));
    connect(_updateMatchedChip, &QAbstractButton::toggled, this, [this](bool on) { _updateMatched = on; });
    layout->addWidget(ShellWidgets::row({_updateMatchedChip}));
    layout->addWidget(_mappingHost);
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
    if (_coordinator && !_sessionId.isEmpty() && !_handedToDialog) {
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
    _progress->setVisible(step == Step::analysing || step == Step::staging);
    _mappingHost->setVisible(step == Step::confirming || step == Step::staging);
    _updateMatchedChip->setVisible(step == Step::preview);
    _tableHost->setVisible(step != Step::confirming && step != Step::staging);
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
        set(_primary, QStringLiteral("Stage data"), [this] { confirmLayout(); });
        set(_secondary, QStringLiteral("Choose another file"), [this] { showStep(Step::choosing); });
        refreshStageAction();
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
        set(_primary, QString(), {}, false);
        set(_secondary, QString(), {}, false);
        break;
    case Step::done:
        set(_primary, QStringLiteral("Import another file"), [this] { showStep(Step::choosing); });
        set(_secondary, QString(), {}, false);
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
                    delete _table;
                    _table = nullptr;
                    initializeMappings();
                    rebuildMapping();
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
    if (!_analysis || !canStage())
        return;
    _analysis = _analysis->copyWith(false, false, false);
    stage();
}

void CsvImportPreviewScreen::stage()
{
    const QList<CsvColumnMapping> mappings = orderedMappings();
    PatientCsvNormalizationOptions options;
    options.defaultCountryIso = _phoneCountry;
    options.dateOrder = _dateOrder;
    options.dateOrderConfirmed = _dateOrderConfirmed;
    for (auto it = _notesColumns.begin(); it != _notesColumns.end(); ++it)
        options.appendUnknownColumnsToNotes.append({it.key(), it.value()});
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
    if (_sessionId.isEmpty() || _step == Step::committing)
        return;
    showStep(Step::committing);
    _handedToDialog = true;
    _status->setText(QStringLiteral("Confirm on this device to import. All patients are written together or not at all."));
    auto coordinator = _coordinator;
    const QString id = _sessionId;
    CsvImportPolicy policy;
    policy.updateMatchedPatients = _updateMatched;
    QPointer<CsvImportPreviewScreen> self(this);
    auto build = [self, coordinator, id, policy](QWidget*) -> QWidget* {
        auto* dialog = new CsvImportProgressDialog(coordinator, id, policy, [self](const CsvImportResult& r) {
            if (self)
                self->_result = r;
        });
        dialog->setOnDiscarded([self] {
            if (self)
                self->_stagingDiscarded = true;
        });
        if (self)
            self->_dialog = dialog;
        return dialog;
    };
    _result.reset();
    _stagingDiscarded = false;
    if (!showClinicalDialogRoute(build, this, false, [self](std::optional<QVariant> v) {
            if (self)
                self->onDialogClosed(v);
        })) {
        _handedToDialog = false;
        fail(QStringLiteral("The import dialog could not be opened. Nothing was imported."));
        return;
    }
    _dialog->start();
}

void CsvImportPreviewScreen::onDialogClosed(std::optional<QVariant> value)
{
    _dialog = nullptr;
    if (!value && !_result) {
        // The failure view was closed (or the staging copy discarded there): the review stays.
        _handedToDialog = false;
        if (_stagingDiscarded) {
            _sessionId.clear();
            showStep(Step::choosing);
            return;
        }
        _status->setText(QStringLiteral("Finalization paused. The encrypted staging session is available to retry."));
        showStep(Step::preview);
        return;
    }
    const auto action = value ? CsvImportCompletionAction(value->toInt()) : CsvImportCompletionAction::viewPatients;
    _sessionId.clear();
    if (_result) {
        QStringList lines{count("New patients", _result->inserted), count("Updated", _result->updated),
                          count("Repaired", _result->repaired), count("Needs review", _result->ambiguous),
                          count("Rejected", _result->rejected), count("Matched", _result->matched)};
        _status->setText(QStringLiteral("Import complete. ") + lines.join(QStringLiteral(" · ")));
    }
    delete _table;
    _table = nullptr;
    showStep(Step::done);
    if (action == CsvImportCompletionAction::importAnotherFile) {
        const QString path = _openPicker();
        if (!path.isEmpty())
            openFile(path);
        return;
    }
    if (auto* nav = ClinicalNavigator::of(this); nav && nav->canPop(this))
        nav->popRouteOf(this, std::nullopt);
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

void CsvImportPreviewScreen::initializeMappings()
{
    _mappings.clear();
    _mappingOrder.clear();
    _notesColumns.clear();
    QSet<PatientCsvField> taken;
    QList<int> components;
    for (const auto& p : _analysis->proposals) {
        if (!p.destination) {
            if (p.alternatives == QList<PatientCsvField>{PatientCsvField::patientName}
                && p.explanation.toLower().contains(QStringLiteral("name component")))
                components.append(p.sourceIndex);
            continue;
        }
        if (taken.contains(*p.destination))
            continue;  // the first proposal for a field wins
        taken.insert(*p.destination);
        _mappings.insert(p.sourceIndex, CsvColumnMapping{{p.sourceIndex}, *p.destination, false, !p.requiresConfirmation,
                                                         QStringLiteral(" ")});
        _mappingOrder.append(p.sourceIndex);
    }
    if (!taken.contains(PatientCsvField::patientName) && components.size() >= 2) {
        _mappings.insert(components.first(),
                         CsvColumnMapping{components, PatientCsvField::patientName, true, false, QStringLiteral(" ")});
        _mappingOrder.append(components.first());
    }
}

void CsvImportPreviewScreen::changeMapping(int sourceIndex, std::optional<CsvColumnMapping> mapping)
{
    _notesColumns.remove(sourceIndex);
    if (!mapping) {
        _mappings.remove(sourceIndex);
        _mappingOrder.removeAll(sourceIndex);
    } else {
        for (auto it = _mappings.begin(); it != _mappings.end();) {
            if (it.key() != sourceIndex && it->destination == mapping->destination) {
                _mappingOrder.removeAll(it.key());
                it = _mappings.erase(it);
            } else {
                ++it;
            }
        }
        if (!_mappings.contains(sourceIndex))
            _mappingOrder.append(sourceIndex);
        _mappings.insert(sourceIndex, *mapping);
    }
    rebuildMapping();
}

void CsvImportPreviewScreen::changeAppendToNotes(int sourceIndex, bool append)
{
    if (!_analysis)
        return;
    if (!append) {
        _notesColumns.remove(sourceIndex);
    } else {
        _mappings.remove(sourceIndex);
        _mappingOrder.removeAll(sourceIndex);
        QString label = QStringLiteral("Column ") + QString::number(sourceIndex + 1);
        for (const auto& h : _analysis->headers)
            if (h.index == sourceIndex)
                label = h.displayName;
        _notesColumns.insert(sourceIndex, label);
    }
    rebuildMapping();
}

void CsvImportPreviewScreen::setDateOrder(CsvDateOrder order, bool confirmed)
{
    _dateOrder = order;
    _dateOrderConfirmed = confirmed;
    _dateOrderField->setValue(QVariant(int(order)));
    const QSignalBlocker block(_dateOrderConfirm);
    _dateOrderConfirm->setChecked(confirmed);
}

bool CsvImportPreviewScreen::mappingConfirmed() const
{
    int names = 0;
    for (const auto& m : _mappings) {
        if (!m.confirmed)
            return false;
        names += m.destination == PatientCsvField::patientName ? 1 : 0;
    }
    return !_mappings.isEmpty() && names == 1;
}

bool CsvImportPreviewScreen::canStage() const
{
    return _analysis && _step == Step::confirming && mappingConfirmed();
}

QList<CsvColumnMapping> CsvImportPreviewScreen::orderedMappings() const
{
    QList<CsvColumnMapping> out;
    for (int index : _mappingOrder)
        out.append(_mappings.value(index));
    return out;
}

void CsvImportPreviewScreen::rebuildMapping()
{
    if (!_analysis)
        return;
    QSet<int> notes;
    for (auto it = _notesColumns.begin(); it != _notesColumns.end(); ++it)
        notes.insert(it.key());
    auto* panel = new CsvMappingPanel(
        _analysis->proposals, _mappings, notes,
        [this](int index, std::optional<CsvColumnMapping> m) {
            // The panel that reported is replaced: rebuild once the press has returned.
            QMetaObject::invokeMethod(this, [this, index, m] { changeMapping(index, m); }, Qt::QueuedConnection);
        },
        [this](int index, bool append) {
            QMetaObject::invokeMethod(this, [this, index, append] { changeAppendToNotes(index, append); },
                                      Qt::QueuedConnection);
        });
    auto* layout = static_cast<QVBoxLayout*>(_mappingHost->layout());
    if (_panel) {
        layout->replaceWidget(_panel, panel);
        _panel->deleteLater();
    } else {
        layout->insertWidget(0, panel);
    }
    _panel = panel;
    refreshStageAction();
}

void CsvImportPreviewScreen::refreshStageAction()
{
    if (_step != Step::confirming)
        return;
    const bool ready = canStage();
    _primary->setOnPressed(ready ? std::function<void()>([this] { confirmLayout(); }) : std::function<void()>());
    _primary->setToolTip(ready ? QString()
                               : QStringLiteral("Confirm every mapping, with exactly one column as the patient name."));
}
