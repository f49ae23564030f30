#include "screens/patient_hub/patient_detail_screen.h"
#include "runtime/clock.h"
#include "screens/patient_hub/patient_document_intake_flow.h"
#include "screens/patient_hub/patient_erasure_section.h"
#include "screens/patient_hub/patient_retention_section.h"
#include "screens/patient_hub/patient_record_copy_action.h"
#include "screens/problem_list/patient_condition_summary.h"

#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_document_viewer.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/shell_widgets.h"
#include "services/app_event_bus.h"
#include "services/appointments/appointment_series.h"
#include "services/appointments/recurrence.h"
#include "services/appointments/time_band.h"
#include "services/media/background_image_processor.h"
#include "services/outreach/messaging_consent_unavailable.h"
#include "services/patients/patient_records.h"
#include "theme/app_theme.h"
#include "theme/patient_hues.h"
#include "utils/clinic_date_utils.h"
#include "utils/date_slash_formatter.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_allergy_banner.h"
#include "widgets/clinical/clinical_fitted_scroll_area.h"
#include "widgets/clinical/clinical_appointment_composer.h"
#include "widgets/clinical/clinical_back_control.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_lazy_column.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_split_view.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"
#include "widgets/clinical/patient_avatar.h"

#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace {

QStringList nameKeys() { return {QStringLiteral("patient_name"), QStringLiteral("name")}; }
QStringList mobileKeys() { return {QStringLiteral("mobile_number"), QStringLiteral("phone")}; }

ClinicalTextLabel* smallMuted(const QString& text)
{
    return new ClinicalTextLabel(text, [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); });
}

QWidget* vbox(const QList<QWidget*>& children, int spacing)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    for (QWidget* child : children)
        if (child)
            column->addWidget(child);
    return box;
}

// An icon, the label above the value.
QWidget* detailRow(const QString& label, const QString& value, ClinicalIcon icon, const QString& key = QString())
{
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 8, 0, 8);
    line->setSpacing(12);
    line->addWidget(new ClinicalIconView(icon, 19, [](const ClinicalColors& c) { return c.inkMuted; }), 0, Qt::AlignTop);
    auto* labelText = new ClinicalTextLabel(label, [](const AppTheme& t) { return t.textTheme.labelMedium.withColor(t.colors.inkMuted); });
    auto* valueText = new ClinicalTextLabel(value, [](const AppTheme& t) { return t.textTheme.bodyMedium; });
    valueText->setObjectName(key.isEmpty() ? QStringLiteral("detail-value") : QStringLiteral("detail-") + key);
    line->addWidget(vbox({labelText, valueText}, 4), 1);
    row->setAccessibleName(label + QStringLiteral(": ") + value);
    return row;
}

QWidget* sectionEmpty(ClinicalIcon icon, const QString& body, const QString& title)
{
    auto* content = new QWidget;
    auto* line = new QHBoxLayout(content);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(new ClinicalIconView(icon, 24, [](const ClinicalColors& c) { return c.inkMuted; }), 0, Qt::AlignTop);
    auto* titleText = new ClinicalTextLabel(title, [](const AppTheme& t) { return t.textTheme.titleSmall; });
    titleText->setObjectName(QStringLiteral("section-empty-title"));
    line->addWidget(vbox({titleText, smallMuted(body)}, 4), 1);
    auto* card = new ClinicalCard(content);
    card->setObjectName(QStringLiteral("section-empty"));
    card->setPadding(QMargins(16, 16, 16, 16));
    return card;
}

ClinicalButton* button(const QString& label, ClinicalButtonVariant variant, ClinicalIcon icon, const QString& key,
                       std::function<void()> onPressed)
{
    auto* b = new ClinicalButton(label, variant, std::move(onPressed));
    b->setIcon(icon);
    b->setObjectName(key);
    return b;
}

void popWith(QWidget* dialog, const QVariant& value)
{
    if (dialog)
        if (auto* nav = ClinicalNavigator::of(dialog))
            nav->popRouteOf(dialog, value);
}

ClinicalInputFormatter dateSlashFormatter()
{
    return [](const TextEditingValue& before, const TextEditingValue& after) {
        const auto out = DateSlashFormatter::formatEditUpdate({before.text, before.cursor}, {after.text, after.cursor});
        return TextEditingValue{out.text, out.cursor};
    };
}

QString eventNumber(const JsonObject& payload)
{
    const JsonValue& id = payload.value(QStringLiteral("patient_id"));
    return id.isNull() ? QString() : ValueText::of(id);
}

}  // namespace

const QString PatientDetailScreen::kUnavailableBody =
    QStringLiteral("The clinic session changed. Close this record and reopen it from the patient directory.");

PatientDetailScreen::PatientDetailScreen(PatientScreensEnvironment env, QString patientNumber, QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _patientNumber(std::move(patientNumber))
{
    setObjectName(QStringLiteral("patient-detail-screen"));
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _rebuild.setSingleShot(true);
    _rebuild.setInterval(0);
    connect(&_rebuild, &QTimer::timeout, this, &PatientDetailScreen::rebuild);
    // The binding this record is tied to, once.
    _openingBinding = _env.binding ? _env.binding() : PatientScreensEnvironment::Binding{};
    _openingPatientId = _patientNumber;
    _spellings = QStringList{_patientNumber};
    if (_env.hub.bus) {
        QPointer<PatientDetailScreen> self(this);
        _subscriptions.push_back(_env.hub.bus->on(
            QStringLiteral("local_db_binding_changed"),
            [self](const JsonObject&) {
                if (self)
                    self->invalidatePatientBinding();
            },
            this));
    }
    installDocumentIntake();
    installRetention();
    rebuild();
    if (canUsePatient()) {
        loadPatient();
        subscribe();
    }
}

PatientDetailScreen::~PatientDetailScreen()
{
    for (AppEventSubscription& subscription : _subscriptions)
        subscription.cancel();
    _subscriptions.clear();
}

bool PatientDetailScreen::openingBindingCurrent() const
{
    if (_bindingLost || _patientNumber != _openingPatientId)
        return false;
    if (_env.rebinding && _env.rebinding())
        return false;
    if (!_env.binding)
        return false;
    const PatientScreensEnvironment::Binding now = _env.binding();
    return now.handle != 0 && now == _openingBinding;
}

bool PatientDetailScreen::canUsePatient()
{
    if (openingBindingCurrent())
        return true;
    invalidatePatientBinding();
    return false;
}

void PatientDetailScreen::setPatientNumber(const QString& number)
{
    _patientNumber = number;
    (void)canUsePatient();
}

void PatientDetailScreen::invalidatePatientBinding()
{
    if (_bindingLost)
        return;
    _bindingLost = true;
    ++_loadGeneration;
    _row.reset();
    _avatarBytes.clear();
    _pendingPrescriptions.clear();
    _allergy = ClinicalAllergyRecord();
    _allergyAvailability = ClinicalAllergyAvailability::unavailable;
    _documents.clear();
    _appointments.clear();
    _admin = false;
    _loading = false;
    _relatedFailed = true;
    if (auto* retention = findChild<PatientRetentionSection*>(QString(), Qt::FindDirectChildrenOnly))
        retention->clear();
    scheduleRebuild();
}

void PatientDetailScreen::showSnack(const QString& message, bool error)
{
    if (!canUsePatient())
        return;
    ClinicalSnackbar::show(this, message, error ? ClinicalStatusTone::danger : ClinicalStatusTone::success);
}

QDate PatientDetailScreen::today() const
{
    return _env.clock ? ClinicDateTime::now(*_env.clock).toLocal().date() : QDate::currentDate();
}

QString PatientDetailScreen::patientName() const
{
    return PatientHubRules::patientValue(_row.value_or(JsonObject()), nameKeys());
}

QString PatientDetailScreen::patientMobile() const
{
    return PatientHubRules::patientValue(_row.value_or(JsonObject()), mobileKeys(), QString());
}

// --- loading -------------------------------------------------------------------------------

void PatientDetailScreen::loadPatient()
{
    if (!canUsePatient())
        return;
    const quint64 generation = ++_loadGeneration;
    _allergy = ClinicalAllergyRecord();
    _allergyAvailability = ClinicalAllergyAvailability::loading;
    auto records = _env.records;
    auto aliases = _env.hub.aliases;
    const QString number = _patientNumber;
    struct Read {
        std::optional<JsonObject> row;
        QStringList spellings;
    };
    QPointer<PatientDetailScreen> self(this);
    UiTask::run(
        this,
        [records, aliases, number]() {
            PatientRecords* store = records ? records() : nullptr;
            if (!store)
                throw StateError(QStringLiteral("Database is not initialized."));
            Read read;
            read.row = store->reader().getPatientByAlias(number);
            // Every spelling the patient's rows may be filed under: the one opened with, the
            // stored number and their aliases.
            QStringList spellings{number};
            QStringList sources{number};
            if (read.row)
                sources << PatientHubRules::text(read.row->value(QStringLiteral("patient_number")));
            for (const QString& source : sources)
                for (const QString& spelling : aliases ? aliases(source) : QStringList{source})
                    if (!spelling.isEmpty() && !spellings.contains(spelling))
                        spellings << spelling;
            read.spellings = spellings;
            return read;
        },
        [self, generation](UiTask::Outcome<Read> outcome) {
            if (!self || !self->canUsePatient() || generation != self->_loadGeneration)
                return;
            // A reload that finds the row as it was leaves the page as it is.
            bool changed = self->_loading || self->_readFailure.has_value();
            if (outcome.ok()) {
                changed = changed || self->_row != outcome.value->row;
                self->_row = outcome.value->row;
                self->_spellings = outcome.value->spellings;
                self->_allergy = ClinicalAllergyRecord::fromPatientRow(self->_row);
                self->_allergyAvailability = self->_row && self->_allergy.available() ? ClinicalAllergyAvailability::ready
                                                                                      : ClinicalAllergyAvailability::unavailable;
                self->_readFailure.reset();
            } else {
                changed = true;
                self->_readFailure = HalvyraError::typeNameOf(outcome.failure);
                self->_allergy = ClinicalAllergyRecord();
                self->_allergyAvailability = ClinicalAllergyAvailability::unavailable;
            }
            self->_loading = false;
            if (changed)
                self->scheduleRebuild(partPage);
            self->loadRelatedRecords();
        });
}

void PatientDetailScreen::loadRelatedRecords(std::function<void()> done)
{
    if (!canUsePatient())
        return;
    ++_relatedLoads;
    // The retention status is read beside the related records (its last contact follows them).
    PatientRetentionSection::of(this, _patientNumber)->load();
    QPointer<PatientDetailScreen> self(this);
    auto fail = [self, done] {
        if (self && self->canUsePatient())
            self->setRelatedFailed(true);
        if (done)
            done();
    };
    loadLocalDocs([self, fail, done](bool ok) {
        if (!self)
            return;
        if (!ok)
            return fail();
        self->loadAvatar([self, fail, done] {
            if (!self)
                return;
            self->loadAppointments([self, fail, done](bool ok) {
                if (!self)
                    return;
                if (!ok || !self->canUsePatient())
                    return fail();
                auto isAdmin = self->_env.hub.isAdmin;
                UiTask::run(
                    self.data(), [isAdmin] { return isAdmin ? isAdmin() : false; },
                    [self, fail, done](UiTask::Outcome<bool> outcome) {
                        if (!self)
                            return;
                        if (!outcome.ok())
                            return fail();
                        if (self->canUsePatient()) {
                            self->_admin = *outcome.value;
                            self->setRelatedFailed(false);
                        }
                        if (done)
                            done();
                    });
            });
        });
    });
}

void PatientDetailScreen::loadLocalDocs(std::function<void(bool)> done)
{
    if (!canUsePatient()) {
        if (done)
            done(false);
        return;
    }
    auto read = _env.hub.documents;
    const QStringList spellings = _spellings;
    QPointer<PatientDetailScreen> self(this);
    UiTask::run(
        this,
        [read, spellings]() {
            QList<JsonObject> out;
            QSet<QString> seen;
            if (!read)
                return out;
            for (const QString& spelling : spellings)
                for (const JsonObject& row : read(spelling)) {
                    const QString id = ValueText::of(row.value(QStringLiteral("id")));
                    if (!id.isEmpty() && seen.contains(id))
                        continue;
                    seen.insert(id);
                    out.append(row);
                }
            if (spellings.size() > 1)
                std::stable_sort(out.begin(), out.end(), [](const JsonObject& a, const JsonObject& b) {
                    return ValueText::of(a.value(QStringLiteral("created_at"))) > ValueText::of(b.value(QStringLiteral("created_at")));
                });
            return out;
        },
        [self, done](UiTask::Outcome<QList<JsonObject>> outcome) {
            if (!self)
                return;
            if (outcome.ok() && self->canUsePatient() && self->_documents != *outcome.value) {
                self->_documents = *outcome.value;
                self->scheduleRebuild(partDocuments);
            }
            if (done)
                done(outcome.ok());
        });
}

void PatientDetailScreen::loadAppointments(std::function<void(bool)> done)
{
    if (!canUsePatient()) {
        if (done)
            done(false);
        return;
    }
    auto read = _env.hub.appointments;
    const QStringList spellings = _spellings;
    QPointer<PatientDetailScreen> self(this);
    UiTask::run(
        this,
        [read, spellings]() {
            QList<JsonObject> out;
            QSet<QString> seen;
            if (!read)
                return out;
            for (const QString& spelling : spellings)
                for (const JsonObject& row : read(spelling)) {
                    const QString id = ValueText::of(row.value(QStringLiteral("id")));
                    if (!id.isEmpty() && seen.contains(id))
                        continue;
                    seen.insert(id);
                    out.append(row);
                }
            return out;
        },
        [self, done](UiTask::Outcome<QList<JsonObject>> outcome) {
            if (!self)
                return;
            if (outcome.ok() && self->canUsePatient() && self->_appointments != *outcome.value) {
                self->_appointments = *outcome.value;
                self->scheduleRebuild(partAppointments);
            }
            if (done)
                done(outcome.ok());
        });
}

void PatientDetailScreen::loadAvatar(std::function<void()> done)
{
    if (!canUsePatient() || !_env.hub.resolveMedia || !_env.hub.readMedia) {
        if (done)
            done();
        return;
    }
    const QString stored = _row ? ValueText::of(_row->value(QStringLiteral("profile_photo_path"))) : QString();
    // A photo kept at a web address is not fetched, and no other place is tried.
    if (stored.trimmed().toLower().startsWith(QLatin1String("http"))) {
        if (done)
            done();
        return;
    }
    auto resolve = _env.hub.resolveMedia;
    auto read = _env.hub.readMedia;
    auto defaultPath = _env.hub.defaultPhotoPath;
    const QString number = _patientNumber;
    QPointer<PatientDetailScreen> self(this);
    UiTask::run(
        this,
        [resolve, read, defaultPath, number, stored]() -> std::optional<QByteArray> {
            // The opened bytes of the file a relative path names, when that file exists.
            auto readAt = [&](const QString& relative) -> std::optional<QByteArray> {
                const QString file = resolve(relative);
                if (file.isEmpty() || !QFileInfo(file).isFile())
                    return std::nullopt;
                auto bytes = read(file, relative);
                if (!bytes || bytes->isEmpty())
                    return std::nullopt;
                return bytes;
            };
            const QString path = stored.trimmed();
            if (!path.isEmpty())
                if (auto bytes = readAt(path))
                    return bytes;
            // No recorded photo on this device: the place a photo taken today for this number is
            // filed under, so a registration photo whose path is not yet recorded still shows.
            if (!defaultPath)
                return std::nullopt;
            const QString fallback = defaultPath(number);
            if (fallback.isEmpty())
                return std::nullopt;
            return readAt(fallback);
        },
        [self, done](UiTask::Outcome<std::optional<QByteArray>> outcome) {
            if (!self)
                return;
            if (outcome.ok() && *outcome.value && !(*outcome.value)->isEmpty() && self->canUsePatient()
                && self->_avatarBytes != **outcome.value) {
                self->_avatarBytes = **outcome.value;
                self->scheduleRebuild(partAvatar);
            }
            if (done)
                done();
        });
}

void PatientDetailScreen::retryRelatedRecords()
{
    if (!canUsePatient())
        return;
    setRelatedFailed(false);
    loadRelatedRecords();
}

void PatientDetailScreen::tryAgain()
{
    if (!canUsePatient())
        return;
    _loading = true;
    _readFailure.reset();
    scheduleRebuild();
    loadPatient();
}

void PatientDetailScreen::closePatient()
{
    if (auto* nav = ClinicalNavigator::of(this))
        if (nav->canPop(ClinicalNavigator::routeOf(this)))
            nav->popRouteOf(this, std::nullopt);
}

// --- events ------------------------------------------------------------------------------

bool PatientDetailScreen::namesThisPatient(const JsonObject& payload) const
{
    if (!payload.contains(QStringLiteral("patient_id")))
        return true;
    const QString named = eventNumber(payload);
    if (_spellings.contains(named))
        return true;
    const QString upper = named.trimmed().toUpper();
    for (const QString& spelling : _spellings)
        if (spelling.trimmed().toUpper() == upper)
            return true;
    return false;
}

void PatientDetailScreen::subscribe()
{
    QPointer<PatientDetailScreen> self(this);
    if (_env.hub.pendingPrescriptionTasks) {
        auto pending = _env.hub.pendingPrescriptionTasks;
        _pendingPrescriptions.unite(pending(_patientNumber));
    }
    if (_env.hub.subscribeImageProcessing)
        _env.hub.subscribeImageProcessing(this, [self](const ProcessingEvent& event) {
            if (self)
                self->onImageEvent(event);
        });
    if (!_env.hub.bus)
        return;
    _subscriptions.push_back(_env.hub.bus->onAny(
        {QStringLiteral("patient_updated"), QStringLiteral("document_added"), QStringLiteral("document_deleted"),
         QStringLiteral("appointment_added"), QStringLiteral("appointment_updated"), QStringLiteral("file_downloaded")},
        [self](const AppEvent& event) {
            if (self && self->namesThisPatient(event.payload))
                self->loadPatient();
        },
        this));
}

void PatientDetailScreen::onImageEvent(const ProcessingEvent& event)
{
    if (!_spellings.contains(event.patientId) && event.patientId != _patientNumber)
        return;
    if (event.kind == QLatin1String("prescription")) {
        if (!canUsePatient())
            return;
        if (event.status == QLatin1String("processing")) {
            _pendingPrescriptions.insert(event.taskId);
        } else if (event.status == QLatin1String("completed")) {
            _pendingPrescriptions.remove(event.taskId);
            loadLocalDocs();
            showSnack(QStringLiteral("Prescription saved \u2713"));
        } else if (event.status == QLatin1String("failed")) {
            _pendingPrescriptions.remove(event.taskId);
            showSnack(QStringLiteral("Prescription processing failed: ") + event.message.value_or(QString()), true);
        }
        scheduleRebuild(partPrescriptions);
    } else if (event.kind == QLatin1String("profile_photo") && event.status == QLatin1String("completed")) {
        loadAvatar();
    } else if (event.kind == QLatin1String("document") && event.status == QLatin1String("completed")) {
        loadLocalDocs();
    }
}

// --- launchers -----------------------------------------------------------------------------

void PatientDetailScreen::launch(PatientHubScreen screen)
{
    if (!canUsePatient())
        return;
    const PatientHubLauncher& launcher = PatientHubLaunchers::entry(screen);
    if (launcher.needsRow && !_row)
        return;
    auto* nav = ClinicalNavigator::of(this);
    if (!nav)
        return;
    PatientHubLaunch launch;
    launch.patientNumber = _patientNumber;
    launch.patientRow = _row.value_or(JsonObject());
    launch.patientName = PatientHubLaunchers::nameFor(launcher, launch.patientRow);
    launch.admin = _admin;
    launch.env = &_env;
    QPointer<PatientDetailScreen> self(this);
    launch.canUsePatient = [self] { return self && self->canUsePatient(); };
    QWidget* page = launcher.open ? launcher.open(launch) : PatientHubLaunchers::laterPage(launcher);
    if (!page)
        return;
    page->setProperty("launcher", launcher.key);
    const PatientHubScreen which = launcher.screen;
    nav->push(page, [self, which](std::optional<QVariant> result) {
        if (self)
            self->reloadAfterLaunch(PatientHubLaunchers::entry(which), result);
    });
}

void PatientDetailScreen::reloadAfterLaunch(const PatientHubLauncher& launcher, const std::optional<QVariant>& result)
{
    if (!canUsePatient())
        return;
    const bool saved = result && result->toBool();
    switch (launcher.reload) {
    case PatientHubReload::nothing:
        return;
    case PatientHubReload::conditions:
        PatientConditionSummary::of(this, _patientNumber, nullptr, _env.hub.conditions)->reload();
        return;
    case PatientHubReload::patient:
        loadPatient();
        return;
    case PatientHubReload::patientThenPhotoOnTrue:
        if (saved)
            loadPatient();  // the photo is reloaded with the related records that follow
        return;
    case PatientHubReload::patientOneSecondLaterOnTrue:
        if (!saved)
            return;
        showSnack(QStringLiteral("Prescription saved."));
        QPointer<PatientDetailScreen> self(this);
        QTimer::singleShot(1000, this, [self] {
            if (self && self->canUsePatient())
                self->loadPatient();
        });
        return;
    }
}

// --- documents -----------------------------------------------------------------------------

QList<PatientViewerDocument> PatientDetailScreen::viewerDocumentsFor(const QList<JsonObject>& rows, QList<int>* pageOfRow)
{
    QList<PatientViewerDocument> pages;
    for (const JsonObject& row : rows) {
        const auto path = PatientHubRules::viewerPathFor(row);
        if (PatientHubRules::isDigitalPrescription(PatientHubRules::documentType(row)) || !path) {
            if (pageOfRow)
                pageOfRow->append(-1);
            continue;
        }
        if (pageOfRow)
            pageOfRow->append(int(pages.size()));
        const QString id = PatientHubRules::text(row.value(QStringLiteral("id")));
        pages.append({*path, PatientHubRules::documentTitle(row),
                      PatientHubRules::formatPatientDateTime(row.value(QStringLiteral("created_at"))),
                      id.isEmpty() ? *path : id});
    }
    return pages;
}

void PatientDetailScreen::openDocument(const JsonObject& row)
{
    if (PatientHubRules::isDigitalPrescription(PatientHubRules::documentType(row))) {
        openTextPrescription(row);
        return;
    }
    // The page of this row among its collection's pages.
    for (bool prescriptions : {false, true})
        for (bool certificates : {false, true}) {
            if (prescriptions && certificates)
                continue;
            const QList<JsonObject> rows = PatientHubRules::documentsFor(_documents, prescriptions, certificates);
            QList<int> pageOf;
            const QList<PatientViewerDocument> pages = viewerDocumentsFor(rows, &pageOf);
            for (int i = 0; i < rows.size(); ++i)
                if (rows.at(i) == row && pageOf.at(i) >= 0) {
                    openImageViewer(pages, pageOf.at(i));
                    return;
                }
        }
}

void PatientDetailScreen::openImageViewer(const QList<PatientViewerDocument>& documents, int index)
{
    if (!canUsePatient() || documents.isEmpty())
        return;
    if (auto* nav = ClinicalNavigator::of(this))
        nav->push(new PatientDocumentViewer(_env, documents, index));
}

void PatientDetailScreen::openTextPrescription(const JsonObject& row)
{
    if (!canUsePatient())
        return;
    const QString content = ValueText::of(row.value(QStringLiteral("file_content")));
    if (content.isEmpty()) {
        showSnack(QStringLiteral("Prescription content is empty."), true);
        return;
    }
    const QByteArray utf8 = content.toUtf8();
    const JsonReader::Result decoded = JsonReader::read(utf8);
    if (!decoded || !decoded.value.isObject()) {
        showSnack(QStringLiteral("Prescription data could not be read."), true);
        return;
    }
    // The prescription viewer belongs to the prescriptions area.
    PatientHubLaunchers::handDocument(PatientHubScreen::prescription, decoded.value.toObject(),
                                      ValueText::of(row.value(QStringLiteral("id"))));
    launch(PatientHubScreen::prescription);
    (void)PatientHubLaunchers::takeDocument(PatientHubScreen::prescription);  // when nothing opened
}

void PatientDetailScreen::handleDocAction(const QString& action, const JsonObject& row)
{
    if (!canUsePatient())
        return;
    if (action == QLatin1String("rename"))
        renameDocument(row);
    else if (action == QLatin1String("text"))
        editDocumentText(row);
    else if (action == QLatin1String("delete"))
        deleteDocument(row);
}

void PatientDetailScreen::renameDocument(const JsonObject& row)
{
    const QString current = ValueText::of(row.value(QStringLiteral("file_name")));
    auto* field = new ClinicalTextField(QStringLiteral("Document name"));
    field->setObjectName(QStringLiteral("rename-field"));
    field->setHintText(QStringLiteral("Enter a clear clinical label"));
    field->setText(current);
    QPointer<ClinicalTextField> input(field);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("rename-cancel"));
    auto* save = new ClinicalButton(QStringLiteral("Save name"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("rename-save"));
    QPointer<PatientDetailScreen> self(this);
    const QString id = ValueText::of(row.value(QStringLiteral("id")));
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Rename document"), ClinicalDialogKind::form, {cancel, save}, QString(), field,
        [self, id, current](std::optional<QVariant> result) {
            if (!self || !result || result->toString().isEmpty() || result->toString() == current || !self->canUsePatient())
                return;
            const QString name = result->toString();
            auto rename = self->_env.hub.renameDocument;
            UiTask::run(
                self.data(), [rename, id, name] { return rename && rename(id, name); },
                [self](UiTask::Outcome<bool> outcome) {
                    if (!self || !self->canUsePatient())
                        return;
                    if (outcome.ok() && *outcome.value)
                        self->showSnack(QStringLiteral("Document renamed."));
                    else
                        self->showSnack(QStringLiteral("This document could not be renamed. It may have been removed."), true);
                    self->loadLocalDocs();
                });
        });
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { popWith(d, QVariant()); });
    save->setOnPressed([d, input] { popWith(d, QVariant(input ? input->text().trimmed() : QString())); });
    field->setOnSubmitted([d, input](const QString&) { popWith(d, QVariant(input ? input->text().trimmed() : QString())); });
    field->setFocus(Qt::OtherFocusReason);
}

void PatientDetailScreen::editDocumentText(const JsonObject& row)
{
    if (!canUsePatient())
        return;
    const QString current = ValueText::of(row.value(QStringLiteral("file_content")));
    auto* field = ClinicalTextField::multiline(QStringLiteral("Text"), 12, 4, QStringLiteral("No text was found in this photo."));
    field->setObjectName(QStringLiteral("photo-text-field"));
    field->setText(current);
    QPointer<ClinicalTextField> input(field);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("photo-text-cancel"));
    auto* save = new ClinicalButton(QStringLiteral("Save text"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("photo-text-save"));
    QPointer<PatientDetailScreen> self(this);
    const QString id = ValueText::of(row.value(QStringLiteral("id")));
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Text in this photo"), ClinicalDialogKind::form, {cancel, save},
        QStringLiteral("Read by this device when the photo was filed, and used only to find the document in search. It "
                       "fills in no clinical value anywhere. Correct it if the reading is wrong."),
        field, [self, id, current](std::optional<QVariant> result) {
            if (!self || !result || !result->isValid() || !self->canUsePatient())
                return;
            const QString text = result->toString();
            if (text == current)
                return;
            auto update = self->_env.hub.updateDocumentText;
            UiTask::run(
                self.data(), [update, id, text] { return update && update(id, text); },
                [self](UiTask::Outcome<bool> outcome) {
                    if (!self || !self->canUsePatient())
                        return;
                    if (outcome.ok() && *outcome.value) {
                        self->showSnack(QStringLiteral("Text saved. Search will find this document by it."));
                        self->loadLocalDocs();
                    } else {
                        self->showSnack(QStringLiteral("That was not saved. The document may have been removed."), true);
                    }
                });
        });
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { popWith(d, QVariant()); });
    // The text exactly as typed: trailing spaces are a change.
    save->setOnPressed([d, input] { popWith(d, QVariant(input ? input->text() : QString())); });
    field->setFocus(Qt::OtherFocusReason);
}

void PatientDetailScreen::deleteDocument(const JsonObject& row)
{
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("delete-cancel"));
    auto* remove = new ClinicalButton(QStringLiteral("Delete document"), ClinicalButtonVariant::destructive);
    remove->setObjectName(QStringLiteral("delete-confirm"));
    QPointer<PatientDetailScreen> self(this);
    const QString id = ValueText::of(row.value(QStringLiteral("id")));
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Delete document?"), ClinicalDialogKind::destructive, {cancel, remove},
        QStringLiteral("This removes the document from the patient record on this device."), nullptr,
        [self, id](std::optional<QVariant> result) {
            if (!self || !result || !result->toBool() || !self->canUsePatient())
                return;
            auto erase = self->_env.hub.deleteDocument;
            UiTask::run(
                self.data(),
                [erase, id] {
                    if (!erase)
                        throw StateError(QStringLiteral("Database is not initialized."));
                    erase(id);
                },
                [self](UiTask::Outcome<void> outcome) {
                    if (!self || !self->canUsePatient())
                        return;
                    if (!outcome.ok()) {
                        self->showSnack(QStringLiteral("That document was not deleted. It is still in the patient record."), true);
                        return;
                    }
                    self->showSnack(QStringLiteral("Document deleted."));
                    self->loadLocalDocs();
                });
        });
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { popWith(d, QVariant(false)); });
    remove->setOnPressed([d] { popWith(d, QVariant(true)); });
    remove->setFocus(Qt::OtherFocusReason);
}

// --- appointments --------------------------------------------------------------------------

void PatientDetailScreen::saveAppointmentIcs(const JsonObject& row)
{
    if (!canUsePatient())
        return;
    auto clinic = _env.hub.clinicNameAndAddress;
    auto save = _env.hub.saveFile;
    auto clock = _env.clock;
    QPointer<PatientDetailScreen> self(this);
    UiTask::run(
        this,
        [clinic, save, clock, row]() {
            const auto [name, address] = clinic ? clinic() : std::pair<QString, QString>();
            const QString calendar = AppointmentSeries::exportOne(row, name, address, clock ? *clock : Clock::system());
            if (!save)
                return ClinicalFileSaveResult::failed(QStringLiteral("Saving files is not available on this device."));
            return save(calendar.toUtf8(), QStringLiteral("Save the appointment as a calendar file"),
                        PatientHubRules::calendarFileName(row), {QStringLiteral("ics")});
        },
        [self](UiTask::Outcome<ClinicalFileSaveResult> outcome) {
            if (!self || !self->canUsePatient())
                return;
            if (!outcome.ok()) {
                self->showSnack(QStringLiteral("The calendar file could not be saved (")
                                    + HalvyraError::typeNameOf(outcome.failure) + QStringLiteral(")."),
                                true);
                return;
            }
            switch (outcome.value->status()) {
            case ClinicalFileSaveStatus::cancelled:
                return;
            case ClinicalFileSaveStatus::saved:
                self->showSnack(QStringLiteral("Saved. It opens in any calendar."));
                return;
            case ClinicalFileSaveStatus::failed:
                self->showSnack(outcome.value->message().value_or(QString()), true);
                return;
            }
        });
}

void PatientDetailScreen::pickCustomAppointmentDate(std::function<void(std::optional<QDate>)> done)
{
    if (!canUsePatient()) {
        done(std::nullopt);
        return;
    }
    auto* field = new ClinicalTextField(QStringLiteral("Date"));
    field->setObjectName(QStringLiteral("custom-date-field"));
    field->setHintText(QStringLiteral("DD/MM/YYYY"));
    field->setHelpText(QStringLiteral("Use a future date. Sunday alternatives require your choice."));
    field->setKeyboardType(ClinicalKeyboardType::number);
    field->setInputFormatters({dateSlashFormatter()});
    QPointer<ClinicalTextField> input(field);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("custom-date-cancel"));
    auto* use = new ClinicalButton(QStringLiteral("Use date"), ClinicalButtonVariant::primary);
    use->setObjectName(QStringLiteral("custom-date-use"));
    QPointer<PatientDetailScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Choose appointment date"), ClinicalDialogKind::form, {cancel, use}, QString(), field,
        [self, done](std::optional<QVariant> result) {
            const QString typed = result ? result->toString() : QString();
            if (!self || typed.isEmpty() || !self->canUsePatient()) {
                done(std::nullopt);
                return;
            }
            const PatientHubRules::CustomDate date =
                PatientHubRules::readCustomDate(typed, self->_env.clock ? *self->_env.clock : Clock::system());
            if (!date.date)
                self->showSnack(date.error, true);
            done(date.date);
        });
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { popWith(d, QVariant()); });
    use->setOnPressed([d, input] { popWith(d, QVariant(input ? input->text().trimmed() : QString())); });
    field->setOnSubmitted([d, input](const QString&) { popWith(d, QVariant(input ? input->text().trimmed() : QString())); });
    field->setFocus(Qt::OtherFocusReason);
}

void PatientDetailScreen::createPatientAppointment()
{
    if (!canUsePatient())
        return;
    createNextAppointment(patientName(), patientMobile());
}

void PatientDetailScreen::createNextAppointment(const QString& name, const QString& mobile)
{
    QList<ClinicalSheetAction> choices{
        {QStringLiteral("1"), QStringLiteral("In 1 month"), QString(), ClinicalIcon::calendarMonth, ClinicalStatusTone::info},
        {QStringLiteral("2"), QStringLiteral("In 2 months"), QString(), ClinicalIcon::calendarMonth, ClinicalStatusTone::info},
        {QStringLiteral("3"), QStringLiteral("In 3 months"), QString(), ClinicalIcon::calendarMonth, ClinicalStatusTone::info},
        {QStringLiteral("custom"), QStringLiteral("Choose a date"), QStringLiteral("Enter a specific future date"),
         ClinicalIcon::calendarToday, ClinicalStatusTone::neutral},
    };
    QPointer<PatientDetailScreen> self(this);
    showClinicalActionSheet(
        this, QStringLiteral("Create next appointment"), QStringLiteral("When should ") + name + QStringLiteral(" visit next?"),
        choices, [self, name, mobile](std::optional<QVariant> choice) {
            if (!self || !choice || !self->canUsePatient())
                return;
            const QString value = choice->toString();
            if (value == QLatin1String("custom")) {
                self->pickCustomAppointmentDate([self, name, mobile](std::optional<QDate> date) {
                    if (self && date && self->canUsePatient())
                        self->bookOn(*date, name, mobile);
                });
                return;
            }
            const ClinicDateTime now = ClinicDateTime::now(self->_env.clock ? *self->_env.clock : Clock::system());
            self->bookOn(PatientHubRules::addMonths(now, value.toInt()).date(), name, mobile);
        });
}

void PatientDetailScreen::startVisitNote()
{
    if (!canUsePatient() || !_row)
        return;
    // A walk-in is seen without a booking: the visit is recorded now, and its note opens.
    auto start = _env.hub.startVisit;
    const ClinicDateTime now = ClinicDateTime::now(_env.clock ? *_env.clock : Clock::system());
    const QString number = _patientNumber;
    const QString name = patientName();
    const QString mobile = PatientHubRules::patientValue(*_row, mobileKeys(), QString());
    QPointer<PatientDetailScreen> self(this);
    UiTask::run(
        this,
        [start, now, number, mobile, name] {
            if (!start)
                throw StateError(QStringLiteral("Clinic database is not ready."));
            return start(now, number, mobile, name);
        },
        [self, name](UiTask::Outcome<QString> outcome) {
            if (!self || !self->canUsePatient())
                return;
            if (!outcome.ok()) {
                qWarning().noquote() << QStringLiteral("Failed to start a visit (")
                                            + HalvyraError::typeNameOf(outcome.failure) + QStringLiteral(").");
                self->showSnack(QStringLiteral("The visit could not be started. Please try again."), true);
                return;
            }
            self->loadAppointments();
            auto* nav = ClinicalNavigator::of(self);
            if (!nav)
                return;
            const PatientHubLauncher& launcher = PatientHubLaunchers::entry(PatientHubScreen::visitNote);
            PatientHubLaunch launch;
            launch.patientNumber = self->_patientNumber;
            launch.patientName = name;
            launch.entityId = *outcome.value;
            launch.env = &self->_env;
            launch.canUsePatient = [self] { return self && self->canUsePatient(); };
            QWidget* page = launcher.open ? launcher.open(launch) : PatientHubLaunchers::laterPage(launcher);
            if (!page)
                return;
            nav->push(page, [self](std::optional<QVariant>) {
                if (self && self->canUsePatient())
                    self->loadAppointments();
            });
        });
}

void PatientDetailScreen::bookOn(const QDate& chosen, const QString& name, const QString& mobile)
{
    const ClinicDateTime now = ClinicDateTime::now(_env.clock ? *_env.clock : Clock::system());
    QPointer<PatientDetailScreen> self(this);
    const QDateTime earliest(now.toLocal().date(), QTime(now.toLocal().hour(), now.toLocal().minute()));
    chooseOpenAppointmentDate(this, chosen, earliest, [self, name, mobile](std::optional<QDate> open) {
        if (!self || !open || !self->canUsePatient())
            return;
        const QDate date = *open;
        auto afterTime = [self, date, name, mobile](std::optional<QTime> time) {
            if (!self || !self->canUsePatient())
                return;
            const QString timeText = ClinicalAppointmentComposer::formatTime(time);
            auto add = self->_env.hub.addAppointment;
            const QString number = self->_patientNumber;
            UiTask::run(
                self.data(),
                [add, date, number, mobile, name, timeText] {
                    if (!add)
                        throw StateError(QStringLiteral("Clinic database is not ready."));
                    add(ClinicDateTime::localMidnight(date), QStringLiteral("Follow-up"), number, mobile, name, timeText);
                },
                [self, date, timeText](UiTask::Outcome<void> outcome) {
                    if (!self || !self->canUsePatient())
                        return;
                    if (!outcome.ok()) {
                        qWarning().noquote() << QStringLiteral("Failed to schedule appointment (")
                                                    + HalvyraError::typeNameOf(outcome.failure) + QStringLiteral(").");
                        self->showSnack(QStringLiteral("Failed to schedule appointment. Please try again."), true);
                        return;
                    }
                    self->showSnack(QStringLiteral("Next appointment scheduled for ") + PatientHubRules::dayMonthYear(date)
                                    + (timeText.isEmpty() ? QString() : QStringLiteral(" at ") + timeText));
                    self->loadAppointments();
                });
        };
        if (self->_env.hub.pickTime)
            self->_env.hub.pickTime(self.data(), QTime(10, 0), QStringLiteral("Booked time (cancel to skip)"), afterTime);
        else
            afterTime(std::nullopt);
    });
}

void PatientDetailScreen::captureWriteBinding(std::function<void(std::optional<LocalWriteBinding>)> done)
{
    if (!canUsePatient()) {
        done(std::nullopt);
        return;
    }
    auto capture = _env.hub.captureWriteBinding;
    QPointer<PatientDetailScreen> self(this);
    UiTask::run(
        this, [capture]() -> std::optional<LocalWriteBinding> { return capture ? capture() : std::nullopt; },
        [self, done](UiTask::Outcome<std::optional<LocalWriteBinding>> outcome) {
            if (!self || !self->canUsePatient()) {
                done(std::nullopt);
                return;
            }
            if (!outcome.ok() || !*outcome.value) {
                self->invalidatePatientBinding();
                done(std::nullopt);
                return;
            }
            done(*outcome.value);
        });
}

void PatientDetailScreen::bookCourse()
{
    if (!canUsePatient())
        return;
    const QString name = patientName();
    const QString mobile = patientMobile();
    const QDate first = today();
    QPointer<PatientDetailScreen> self(this);
    auto afterDate = [self, name, mobile](std::optional<QDate> start) {
        if (!self || !start || !self->canUsePatient())
            return;
        struct Rule {
            RecurrenceUnit unit = RecurrenceUnit::weekly;
            int interval = 1;
            int count = 4;
        };
        auto rule = std::make_shared<Rule>();
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        auto* daily = new ClinicalChoiceChip(QStringLiteral("Daily"), ClinicalIcon::none);
        auto* weekly = new ClinicalChoiceChip(QStringLiteral("Weekly"), ClinicalIcon::none);
        daily->setObjectName(QStringLiteral("course-daily"));
        weekly->setObjectName(QStringLiteral("course-weekly"));
        for (auto* chip : {daily, weekly})
            chip->setCheckable(true);
        weekly->setChecked(true);
        column->addWidget(ClinicalWrapLayout::hostOf({daily, weekly}, 8, 8));
        auto* everyLabel = smallMuted(QString());
        auto* every = new QSlider(Qt::Horizontal);
        every->setObjectName(QStringLiteral("course-interval"));
        every->setAccessibleName(QStringLiteral("Interval"));
        every->setRange(1, 8);
        every->setValue(1);
        auto* countLabel = smallMuted(QString());
        auto* count = new QSlider(Qt::Horizontal);
        count->setObjectName(QStringLiteral("course-count"));
        count->setAccessibleName(QStringLiteral("Appointments"));
        count->setRange(2, 52);
        count->setValue(4);
        auto* described = smallMuted(QString());
        described->setObjectName(QStringLiteral("course-description"));
        column->addWidget(everyLabel);
        column->addWidget(every);
        column->addWidget(countLabel);
        column->addWidget(count);
        column->addWidget(described);
        auto refresh = [rule, everyLabel, countLabel, described, daily, weekly] {
            everyLabel->setText(QStringLiteral("Every ") + QString::number(rule->interval));
            countLabel->setText(QString::number(rule->count) + QStringLiteral(" appointments"));
            described->setText(Recurrence(rule->unit, rule->interval, rule->count).describe());
            daily->setChecked(rule->unit == RecurrenceUnit::daily);
            weekly->setChecked(rule->unit == RecurrenceUnit::weekly);
        };
        refresh();
        QObject::connect(daily, &QAbstractButton::clicked, content, [rule, refresh] { rule->unit = RecurrenceUnit::daily; refresh(); });
        QObject::connect(weekly, &QAbstractButton::clicked, content, [rule, refresh] { rule->unit = RecurrenceUnit::weekly; refresh(); });
        QObject::connect(every, &QSlider::valueChanged, content, [rule, refresh](int v) { rule->interval = std::clamp(v, 1, 8); refresh(); });
        QObject::connect(count, &QSlider::valueChanged, content, [rule, refresh](int v) { rule->count = std::clamp(v, 2, 52); refresh(); });
        auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
        cancel->setObjectName(QStringLiteral("course-cancel"));
        auto* book = new ClinicalButton(QStringLiteral("Book the course"), ClinicalButtonVariant::primary);
        book->setObjectName(QStringLiteral("course-book"));
        const QDate firstDay = *start;
        ClinicalDialog* dialog = showClinicalDialog(
            self.data(), QStringLiteral("How often, and how many?"), ClinicalDialogKind::form, {cancel, book},
            QStringLiteral("Each appointment is booked as its own visit, so any one of them can be moved or cancelled "
                           "later without touching the rest."),
            content, [self, rule, firstDay, name, mobile](std::optional<QVariant> result) {
                if (!self || !result || !result->toBool() || !self->canUsePatient())
                    return;
                const Recurrence chosen(rule->unit, rule->interval, rule->count);
                self->captureWriteBinding([self, chosen, firstDay, name, mobile](std::optional<LocalWriteBinding> binding) {
                    if (!self || !binding)
                        return;
                    auto book = self->_env.hub.bookCourse;
                    const QString number = self->_patientNumber;
                    const LocalWriteBinding held = *binding;
                    UiTask::run(
                        self.data(),
                        [book, held, firstDay, number, mobile, name, chosen] {
                            if (!book)
                                throw StateError(QStringLiteral("appointment_database_rebound"));
                            return book(held, ClinicDateTime::localMidnight(firstDay), number, mobile, name, chosen);
                        },
                        [self](UiTask::Outcome<QStringList> outcome) {
                            if (!self)
                                return;
                            if (!outcome.ok()) {
                                try {
                                    std::rethrow_exception(outcome.failure);
                                } catch (const StateError& error) {
                                    if (error.message() == QLatin1String("appointment_database_rebound")) {
                                        self->invalidatePatientBinding();
                                        return;
                                    }
                                } catch (...) {
                                }
                                // The course is one transaction: a failure booked nothing.
                                self->showSnack(QStringLiteral("The course was not booked. Nothing was added."), true);
                                return;
                            }
                            if (!self->canUsePatient())
                                return;
                            self->showSnack(QString::number(outcome.value->size()) + QStringLiteral(" appointments booked."));
                            self->loadPatient();
                        });
                });
            });
        QPointer<ClinicalDialog> d(dialog);
        cancel->setOnPressed([d] { popWith(d, QVariant(false)); });
        book->setOnPressed([d] { popWith(d, QVariant(true)); });
        book->setFocus(Qt::OtherFocusReason);
    };
    if (_env.hub.pickDate)
        _env.hub.pickDate(this, first.addDays(7), first, first.addDays(365), QStringLiteral("First appointment of the course"),
                          afterDate);
}

void PatientDetailScreen::joinWaitlist()
{
    if (!canUsePatient())
        return;
    const QString name = patientName();
    const QString mobile = patientMobile();
    struct Wish {
        TimeBand band = TimeBand::any;
        QSet<int> weekdays;
    };
    auto wish = std::make_shared<Wish>();
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    QList<QWidget*> bandChips;
    QList<ClinicalChoiceChip*> bands;
    for (TimeBand band : {TimeBand::any, TimeBand::morning, TimeBand::afternoon, TimeBand::evening}) {
        auto* chip = new ClinicalChoiceChip(TimeBands::label(band), ClinicalIcon::none);
        chip->setCheckable(true);
        chip->setChecked(band == TimeBand::any);
        chip->setObjectName(QStringLiteral("waitlist-band-") + QString::number(int(band)));
        bands << chip;
        bandChips << chip;
    }
    for (int i = 0; i < bands.size(); ++i)
        QObject::connect(bands[i], &QAbstractButton::clicked, content, [wish, bands, i] {
            wish->band = TimeBand(i);
            for (int j = 0; j < bands.size(); ++j)
                bands[j]->setChecked(j == i);
        });
    column->addWidget(ClinicalWrapLayout::hostOf(bandChips, 8, 8));
    QList<QWidget*> dayChips;
    const QStringList days{QStringLiteral("Mon"), QStringLiteral("Tue"), QStringLiteral("Wed"), QStringLiteral("Thu"),
                           QStringLiteral("Fri"), QStringLiteral("Sat"), QStringLiteral("Sun")};
    for (int day = 1; day <= 7; ++day) {
        auto* chip = new ClinicalChoiceChip(days.at(day - 1), ClinicalIcon::none);
        chip->setCheckable(true);
        chip->setObjectName(QStringLiteral("waitlist-day-") + QString::number(day));
        QObject::connect(chip, &QAbstractButton::toggled, content, [wish, day](bool on) {
            if (on)
                wish->weekdays.insert(day);
            else
                wish->weekdays.remove(day);
        });
        dayChips << chip;
    }
    column->addWidget(ClinicalWrapLayout::hostOf(dayChips, 8, 8));
    auto* note = new ClinicalTextField(QStringLiteral("Note"));
    note->setObjectName(QStringLiteral("waitlist-note"));
    note->setHintText(QStringLiteral("Optional \u2014 anything the desk should know"));
    column->addWidget(note);
    QPointer<ClinicalTextField> noteField(note);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("waitlist-cancel"));
    auto* add = new ClinicalButton(QStringLiteral("Add to waitlist"), ClinicalButtonVariant::primary);
    add->setObjectName(QStringLiteral("waitlist-add"));
    QPointer<PatientDetailScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Join the waitlist"), ClinicalDialogKind::form, {cancel, add},
        QStringLiteral("When a slot frees up, ") + name
            + QStringLiteral(" is ranked against everyone waiting. The better the preferences fit, the higher they rank."),
        content, [self, wish, noteField, name, mobile](std::optional<QVariant> result) {
            const QString typed = noteField ? noteField->text() : QString();
            if (!self || !result || !result->toBool() || !self->canUsePatient())
                return;
            self->captureWriteBinding([self, wish, typed, name, mobile](std::optional<LocalWriteBinding> binding) {
                if (!self || !binding)
                    return;
                auto join = self->_env.hub.joinWaitlist;
                const QString number = self->_patientNumber;
                const LocalWriteBinding held = *binding;
                const Wish chosen = *wish;
                UiTask::run(
                    self.data(),
                    [join, held, number, name, mobile, typed, chosen] {
                        return join && join(held, number, name, mobile, typed, chosen.weekdays, chosen.band);
                    },
                    [self, name](UiTask::Outcome<bool> outcome) {
                        if (!self || !self->canUsePatient())
                            return;
                        if (!outcome.ok() || !*outcome.value) {
                            self->showSnack(QStringLiteral("That was not saved. Nothing was added to the waitlist."), true);
                            return;
                        }
                        self->showSnack(name + QStringLiteral(" is on the waitlist. They will be ranked when a slot frees up."));
                    });
            });
        });
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { popWith(d, QVariant(false)); });
    add->setOnPressed([d] { popWith(d, QVariant(true)); });
    add->setFocus(Qt::OtherFocusReason);
}

// --- identity pane actions -----------------------------------------------------------------

void PatientDetailScreen::editMessagingConsent()
{
    if (!canUsePatient())
        return;
    // Only the stored mobile number: what every recall and reminder reads.
    const QString number = _row ? PatientHubRules::text(_row->value(QStringLiteral("mobile_number"))) : QString();
    if (number.isEmpty()) {
        showSnack(QStringLiteral("This patient has no mobile number."), true);
        return;
    }
    auto isOptedOut = _env.hub.isOptedOut;
    QPointer<PatientDetailScreen> self(this);
    UiTask::run(
        this,
        [isOptedOut, number] {
            if (!isOptedOut)
                throw MessagingConsentUnavailable();
            return isOptedOut(number);
        },
        [self, number](UiTask::Outcome<bool> outcome) {
            if (!self)
                return;
            if (!outcome.ok()) {
                try {
                    std::rethrow_exception(outcome.failure);
                } catch (const MessagingConsentUnavailable&) {
                    // An unreadable list never reads as "may be messaged".
                    self->showSnack(QStringLiteral("Messaging preferences are unreadable; sending is blocked until they are repaired."), true);
                } catch (...) {
                    qWarning().noquote() << QStringLiteral("PatientDetail: messaging preference read failed (")
                                                + HalvyraError::typeNameOf(outcome.failure) + QStringLiteral(").");
                }
                return;
            }
            if (!self->canUsePatient())
                return;
            const bool optedOut = *outcome.value;
            auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
            cancel->setObjectName(QStringLiteral("consent-cancel"));
            auto* confirm = optedOut ? new ClinicalButton(QStringLiteral("Start messaging again"), ClinicalButtonVariant::primary)
                                     : new ClinicalButton(QStringLiteral("Stop messaging"), ClinicalButtonVariant::destructive);
            confirm->setObjectName(QStringLiteral("consent-confirm"));
            ClinicalDialog* dialog = showClinicalDialog(
                self.data(),
                optedOut ? QStringLiteral("This patient is not being messaged") : QStringLiteral("Stop messaging this patient?"),
                optedOut ? ClinicalDialogKind::information : ClinicalDialogKind::destructive, {cancel, confirm},
                optedOut ? QStringLiteral("Recalls, birthday greetings and reminders skip this patient. Messages you send from "
                                          "their own screen still go through.")
                         : QStringLiteral("They will be skipped by every recall, birthday greeting and reminder from now on. "
                                          "Record this whenever a patient asks, even casually: a patient who is messaged after "
                                          "asking you to stop is the one who reports the number."),
                nullptr, [self, number](std::optional<QVariant> result) {
                    if (!self || !result || !result->isValid() || !self->canUsePatient())
                        return;
                    const bool stop = result->toBool();
                    auto change = stop ? self->_env.hub.optOut : self->_env.hub.allowAgain;
                    UiTask::run(
                        self.data(),
                        [change, number] {
                            if (!change)
                                throw MessagingConsentUnavailable();
                            change(number);
                        },
                        [self, stop](UiTask::Outcome<void> outcome) {
                            if (!self)
                                return;
                            if (!outcome.ok()) {
                                try {
                                    std::rethrow_exception(outcome.failure);
                                } catch (const MessagingConsentUnavailable&) {
                                    self->showSnack(QStringLiteral("Messaging preferences are unreadable; no change was saved."), true);
                                } catch (...) {
                                    qWarning().noquote() << QStringLiteral("PatientDetail: messaging preference save failed (")
                                                                + HalvyraError::typeNameOf(outcome.failure) + QStringLiteral(").");
                                }
                                return;
                            }
                            self->showSnack(stop ? QStringLiteral("This patient will not be messaged.")
                                                 : QStringLiteral("This patient can be messaged again."));
                        });
                });
            QPointer<ClinicalDialog> d(dialog);
            cancel->setOnPressed([d] { popWith(d, QVariant()); });
            confirm->setOnPressed([d, optedOut] { popWith(d, QVariant(!optedOut)); });
            cancel->setFocus(Qt::OtherFocusReason);
        });
}

void PatientDetailScreen::ratePatient()
{
    if (!canUsePatient() || _ratingOpen)
        return;  // one rating at a time
    const QString name = patientName();
    const QString mobile = patientMobile();
    _ratingOpen = true;
    auto stars = std::make_shared<int>(0);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    QList<QWidget*> starButtons;
    QList<ClinicalButton*> buttons;
    for (int k = 1; k <= 5; ++k) {
        auto* star = new ClinicalButton(QStringLiteral("\u2606"), ClinicalButtonVariant::quiet);
        const QString word = k == 1 ? QStringLiteral("star") : QStringLiteral("stars");
        star->setToolTip(QString::number(k) + u' ' + word);
        star->setAccessibleName(QStringLiteral("Rate ") + QString::number(k) + u' ' + word);
        star->setObjectName(QStringLiteral("rating-star-") + QString::number(k));
        buttons << star;
        starButtons << star;
    }
    column->addWidget(ClinicalWrapLayout::hostOf(starButtons, 4, 4), 0, Qt::AlignHCenter);
    auto* chip = new ClinicalStatusChip(PatientHubRules::ratingVerdict(0), ClinicalStatusTone::neutral);
    chip->setObjectName(QStringLiteral("rating-verdict"));
    column->addWidget(chip, 0, Qt::AlignHCenter);
    auto* skip = new ClinicalButton(QStringLiteral("Skip"), ClinicalButtonVariant::secondary);
    skip->setObjectName(QStringLiteral("rating-skip"));
    auto* save = new ClinicalButton(QStringLiteral("Save rating"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("rating-save"));
    QPointer<ClinicalButton> saveButton(save);
    // "Save rating" has no action, and so is disabled, until a star is chosen.
    auto savePress = std::make_shared<std::function<void()>>();
    auto refresh = [stars, buttons, chip, saveButton, savePress] {
        for (int k = 1; k <= buttons.size(); ++k) {
            buttons[k - 1]->setLabel(k <= *stars ? QStringLiteral("\u2605") : QStringLiteral("\u2606"));
            ClinicalAccessibility::setSelected(buttons[k - 1], k == *stars);
        }
        chip->setLabel(PatientHubRules::ratingVerdict(*stars));
        chip->setTone(*stars == 0   ? ClinicalStatusTone::neutral
                      : *stars <= 2 ? ClinicalStatusTone::warning
                                    : ClinicalStatusTone::success);
        if (saveButton)
            saveButton->setOnPressed(*stars > 0 ? *savePress : std::function<void()>());
    };
    for (int k = 1; k <= 5; ++k)
        buttons[k - 1]->setOnPressed([stars, refresh, k] {
            *stars = k;
            refresh();
        });
    QPointer<PatientDetailScreen> self(this);
    QWidget* route = showClinicalDialogRoute(
        [&](QWidget*) -> QWidget* {
            return new ClinicalDialog(ClinicalDialogKind::form, QStringLiteral("Rate patient session"),
                                      QStringLiteral("How was the appointment with ") + name + u'?', content, {skip, save}, false);
        },
        this, false,
        [self, stars, name, mobile](std::optional<QVariant> result) {
            if (!self)
                return;
            if (!result || !result->toBool() || *stars == 0 || !self->canUsePatient()) {
                self->_ratingOpen = false;
                return;
            }
            self->saveRating(*stars, name, mobile);
        });
    QPointer<QWidget> d(route);
    skip->setOnPressed([d] { popWith(d, QVariant(false)); });
    *savePress = [d, stars] {
        if (*stars > 0)
            popWith(d, QVariant(true));
    };
    refresh();
}

void PatientDetailScreen::saveRating(int stars, const QString& name, const QString& mobile)
{
    QPointer<PatientDetailScreen> self(this);
    captureWriteBinding([self, stars, name, mobile](std::optional<LocalWriteBinding> binding) {
        if (!self)
            return;
        if (!binding) {
            self->_ratingOpen = false;
            return;
        }
        auto rate = self->_env.hub.rate;
        const QString number = self->_patientNumber;
        const LocalWriteBinding held = *binding;
        UiTask::run(
            self.data(),
            [rate, number, name, mobile, stars, held] {
                if (!rate)
                    throw StateError(QStringLiteral("Database is not initialized."));
                rate(number, name, mobile, stars, held);
            },
            [self, stars](UiTask::Outcome<void> outcome) {
                if (!self)
                    return;
                self->_ratingOpen = false;
                if (!outcome.ok()) {
                    const QString type = HalvyraError::typeNameOf(outcome.failure);
                    qWarning().noquote() << QStringLiteral("PatientDetail: rating save failed (") + type + QStringLiteral(").");
                    self->showSnack(QStringLiteral("This rating was not saved (") + type + QStringLiteral(")."), true);
                    return;
                }
                if (!self->canUsePatient())
                    return;
                if (stars == 5) {
                    self->showSnack(QStringLiteral("Five-star rating saved and added to the review queue."));
                    self->launch(PatientHubScreen::reviewQueue);
                } else {
                    self->showSnack(QStringLiteral("Rating saved."));
                }
            });
    });
}

// --- layout --------------------------------------------------------------------------------

void PatientDetailScreen::scheduleRebuild(unsigned parts)
{
    _stale |= parts;
    if (!_rebuild.isActive())
        _rebuild.start();
}

void PatientDetailScreen::setRelatedFailed(bool failed)
{
    if (_relatedFailed == failed)
        return;
    _relatedFailed = failed;
    scheduleRebuild(partCollections);  // an empty collection shows the read failure
}

void PatientDetailScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool wide = event->size().width() >= 600;
    if (wide != _wide) {
        _wide = wide;
        scheduleRebuild();
    }
}

QWidget* PatientDetailScreen::allergyBanner()
{
    auto* banner = new ClinicalAllergyBanner(_allergyAvailability == ClinicalAllergyAvailability::ready ? _allergy
                                                                                                      : ClinicalAllergyRecord(),
                                             _allergyAvailability);
    banner->setObjectName(QStringLiteral("clinical-allergy-banner"));
    return banner;
}

QWidget* PatientDetailScreen::sectionLoadError()
{
    auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("These records could not be read"));
    view->setObjectName(QStringLiteral("section-load-error"));
    view->setMessage(QStringLiteral("This patient may have history that is not being shown. Retry before treating this "
                                    "record as complete."));
    QPointer<PatientDetailScreen> self(this);
    auto* retry = button(QStringLiteral("Retry"), ClinicalButtonVariant::secondary, ClinicalIcon::refresh,
                         QStringLiteral("section-retry"), [self] {
                             if (self)
                                 self->retryRelatedRecords();
                         });
    view->setSecondaryAction(retry);
    view->setBoundedHeight(false);
    return view;
}

void PatientDetailScreen::rebuild()
{
    _rebuild.stop();
    const unsigned stale = std::exchange(_stale, 0u);
    // The record page stays while it is still the view to show: only the parts that a load
    // step changed are built again (the page of a long record takes a long time to build).
    if (!(stale & partPage) && _page && _shownView == QLatin1String("record") && openingBindingCurrent() && !_loading
        && _row) {
        refreshParts(stale);
        Q_EMIT rebuilt();
        return;
    }
    ++_pageBuilds;
    for (QPointer<QWidget>& holder : _collectionHolders)
        holder = nullptr;
    _appointmentsHolder = nullptr;
    _avatarHolder = nullptr;
    QWidget* next = nullptr;
    QPointer<PatientDetailScreen> self(this);
    auto back = [self] {
        if (self)
            self->closePatient();
    };
    if (!openingBindingCurrent()) {
        // Once shown, the unavailable view stays: the hub is invalidated for good, so a run still
        // under way (document intake) finds it unusable too rather than seeing the record return.
        if (!_bindingLost) {
            invalidatePatientBinding();
            _rebuild.stop();
            _stale = 0;
        }
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Patient record unavailable"));
        view->setMessage(_unavailableMessage.value_or(kUnavailableBody));
        view->setSecondaryAction(
            button(QStringLiteral("Back to directory"), ClinicalButtonVariant::secondary, ClinicalIcon::arrowBack,
                   QStringLiteral("back-to-directory"), back));
        auto* page = new ClinicalScaffold(view);
        page->setMaxContentWidth(1180);
        next = page;
        _shownView = QStringLiteral("unavailable");
    } else if (_loading) {
        auto* page = new ClinicalScaffold(new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading patient record")));
        page->setMaxContentWidth(1180);
        next = page;
        _shownView = QStringLiteral("loading");
    } else if (!_row) {
        auto* column = new QWidget;
        auto* layout = new QVBoxLayout(column);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(16);
        layout->addWidget(allergyBanner());
        ClinicalStateView* view = nullptr;
        if (!_readFailure) {
            view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("This patient record is unavailable"));
            view->setMessage(QStringLiteral("Return to the directory and choose another patient."));
            view->setSecondaryAction(button(QStringLiteral("Back to directory"), ClinicalButtonVariant::secondary,
                                            ClinicalIcon::arrowBack, QStringLiteral("back-to-directory"), back));
        } else {
            view = new ClinicalStateView(ClinicalStateKind::recoverableError,
                                         QStringLiteral("This record could not be read (") + *_readFailure + u')');
            view->setMessage(QStringLiteral("The record may still exist. Try again before assuming it is gone."));
            view->setPrimaryAction(button(QStringLiteral("Try again"), ClinicalButtonVariant::primary, ClinicalIcon::refresh,
                                          QStringLiteral("try-again"), [self] {
                                              if (self)
                                                  self->tryAgain();
                                          }));
        }
        view->setBoundedHeight(false);
        layout->addWidget(view);
        layout->addStretch(1);
        auto* page = new ClinicalScaffold(column);
        auto* header = new ClinicalPageHeader(_readFailure ? QStringLiteral("Patient record could not be read")
                                                           : QStringLiteral("Patient not found"));
        header->setEyebrow(QStringLiteral("Patient record"));
        page->setHeader(header);
        page->setMaxContentWidth(1180);
        next = page;
        _shownView = _readFailure ? QStringLiteral("read-failure") : QStringLiteral("not-found");
    } else {
        next = buildRecord();
        _shownView = QStringLiteral("record");
    }
    // The focus stays with the page: a rebuilt page takes it when the old one had it.
    const bool hadFocus = _page && _page->isAncestorOf(QApplication::focusWidget());
    if (_page) {
        _layout->removeWidget(_page);
        _page->hide();
        _page->deleteLater();
    }
    _page = next;
    _layout->addWidget(_page);
    if (hadFocus)
        _page->setFocus(Qt::OtherFocusReason);
    Q_EMIT rebuilt();
}

void PatientDetailScreen::refreshParts(unsigned parts)
{
    if (parts & partDocuments) {
        refill(_collectionHolders[0], documentCollection(0));
        refill(_collectionHolders[1], documentCollection(1));
    }
    if (parts & (partDocuments | partPrescriptions))
        refill(_collectionHolders[2], documentCollection(2));
    if (parts & partAppointments)
        refill(_appointmentsHolder, buildAppointments());
    if (parts & partAvatar)
        refill(_avatarHolder, buildAvatar());
}

void PatientDetailScreen::refill(QWidget* holder, QWidget* content)
{
    if (!holder) {
        delete content;
        return;
    }
    QLayout* column = holder->layout();
    QWidget* focused = QApplication::focusWidget();
    const bool hadFocus = focused && holder->isAncestorOf(focused);
    // Built before it is placed: the holder's styles reach the new widgets once.
    while (QLayoutItem* item = column->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            // Called from the rebuild timer only, never from inside one of these widgets.
            delete old;
        }
        delete item;
    }
    column->addWidget(content);
    if (hadFocus)
        holder->setFocus(Qt::OtherFocusReason);
}

QWidget* PatientDetailScreen::buildHeader(QWidget* column)
{
    const JsonObject& row = *_row;
    const QString title = patientName();
    // The chart number every paper of this patient prints (prescription, summary, certificate,
    // consent), so that staff match the screen to the page; the short display number is local
    // to a device and not unique across the clinic.
    const QString id = PatientHubRules::chartNumber(row, _patientNumber);
    const QString mobile = PatientHubRules::patientValue(row, mobileKeys(), QStringLiteral("No mobile number"));
    auto* header = new ClinicalPageHeader(title);
    header->setObjectName(QStringLiteral("patient-header"));
    header->setEyebrow(QStringLiteral("Patient record"));
    header->setSubtitle(QStringLiteral("Patient ID ") + id + QStringLiteral(" \u00b7 ") + mobile);
    auto* leading = new QWidget;
    auto* line = new QHBoxLayout(leading);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    if (ClinicalBackControl* backControl = ClinicalBackControl::maybeFor(this))
        line->addWidget(backControl);
    QWidget* avatarHolder = vbox({buildAvatar()}, 0);
    _avatarHolder = avatarHolder;
    line->addWidget(avatarHolder);
    header->setShowBackControl(false);
    header->setLeading(leading);
    const QString gender = PatientHubRules::text(row.value(QStringLiteral("gender")));
    auto* chip = new ClinicalStatusChip(gender.isEmpty() ? QStringLiteral("Gender not recorded") : gender,
                                        ClinicalStatusTone::neutral);
    chip->setObjectName(QStringLiteral("patient-gender"));
    header->setStatus(chip);
    QPointer<PatientDetailScreen> self(this);
    header->setActions({button(QStringLiteral("Edit patient"), ClinicalButtonVariant::secondary, ClinicalIcon::editNote,
                               QStringLiteral("hub-edit-patient"),
                               [self] {
                                   if (self)
                                       self->editPatient();
                               }),
                        button(QStringLiteral("Timeline"), ClinicalButtonVariant::secondary, ClinicalIcon::eventRepeat,
                               QStringLiteral("hub-timeline"), [self] {
                                   if (self)
                                       self->openTimeline();
                               })});
    header->setAccentColor(PatientHues::familyFor(_patientNumber).headerAccent(AppTheme::of(column).isDark()));
    return header;
}

QWidget* PatientDetailScreen::buildAvatar()
{
    PatientAvatar::Options avatar;
    avatar.patientNumber = _patientNumber;
    avatar.patientName = patientName();
    avatar.profilePhotoPath = _row ? ValueText::of(_row->value(QStringLiteral("profile_photo_path"))) : QString();
    avatar.radius = 14;
    avatar.imageBytes = _avatarBytes;
    // A photo taken on another of the clinic's devices is asked for, and shown once it arrives.
    avatar.recoverMissing = true;
    auto* avatarView = new PatientAvatar(avatar);
    avatarView->setObjectName(PatientAvatar::heroTagFor(_patientNumber));
    return avatarView;
}

QWidget* PatientDetailScreen::buildRecord()
{
    const JsonObject& row = *_row;
    const QString title = patientName();
    const QString mobile = PatientHubRules::patientValue(row, mobileKeys(), QStringLiteral("No mobile number"));
    auto scrolled = [](QWidget* content, const QString& key) {
        auto* scroll = new QScrollArea;
        scroll->setObjectName(key);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        content->setAutoFillBackground(false);
        scroll->setWidget(content);
        scroll->viewport()->setAutoFillBackground(false);
        return scroll;
    };
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The banner takes the height its wrapped text needs at the pane's width, up to half the
    // page, and scrolls only beyond that: an allergy warning is never cut short.
    auto bannerArea = [this]() {
        QWidget* banner = allergyBanner();
        auto* area = new ClinicalFittedScrollArea;
        area->setObjectName(QStringLiteral("allergy-scroll"));
        area->setFrameShape(QFrame::NoFrame);
        area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        banner->setAutoFillBackground(false);
        area->setWidget(banner);
        area->viewport()->setAutoFillBackground(false);
        area->setMaximumHeight(qMax(120, height() / 2));
        return area;
    };
    if (width() >= 600 || !isVisible()) {
        auto* side = new QWidget;
        auto* sideColumn = new QVBoxLayout(side);
        sideColumn->setContentsMargins(0, 0, 0, 0);
        sideColumn->setSpacing(16);
        sideColumn->addWidget(bannerArea());
        sideColumn->addWidget(scrolled(buildIdentityPane(row, title, mobile), QStringLiteral("identity-scroll")), 1);
        QWidget* main = scrolled(buildCollectionPane(row), QStringLiteral("collection-scroll"));
        auto* split = new ClinicalSplitView(side, main, QStringLiteral("Patient identity and quick actions"),
                                            QStringLiteral("Patient clinical collections"));
        split->setObjectName(QStringLiteral("patient-workspace"));
        layout->addWidget(split, 1);
    } else {
        layout->addWidget(bannerArea());
        auto* column = new QWidget;
        auto* inner = new QVBoxLayout(column);
        inner->setContentsMargins(0, 16, 0, 24);
        inner->setSpacing(24);
        inner->addWidget(buildIdentityPane(row, title, mobile));
        inner->addWidget(buildCollectionPane(row));
        layout->addWidget(scrolled(column, QStringLiteral("workspace-scroll")), 1);
    }
    auto* page = new ClinicalScaffold(body);
    page->setScrollable(false);
    page->setMaxContentWidth(1180);
    page->setHeader(static_cast<ClinicalPageHeader*>(buildHeader(page)));
    return page;
}

QWidget* PatientDetailScreen::buildIdentityPane(const JsonObject& row, const QString& name, const QString& mobile)
{
    using R = PatientHubRules;
    const QString nr = R::kNotRecorded;
    auto section = [](const QString& title, const QString& description, const QList<QWidget*>& rows) {
        auto* s = new ClinicalSection(title, vbox(rows, 0));
        s->setDescription(description);
        return s;
    };
    QList<QWidget*> sections;
    sections << section(
        QStringLiteral("Identity"), QStringLiteral("Stable details used across clinical workflows."),
        {detailRow(QStringLiteral("Patient ID"),
                   R::chartNumber(row, _patientNumber),
                   ClinicalIcon::person, QStringLiteral("patient-id")),
         detailRow(QStringLiteral("Date of birth"), R::formatPatientDate(row.value(QStringLiteral("date_of_birth"))),
                   ClinicalIcon::calendarToday, QStringLiteral("date-of-birth")),
         detailRow(QStringLiteral("Age"), R::ageLabel(row, today()), ClinicalIcon::hourglass, QStringLiteral("age")),
         detailRow(QStringLiteral("National ID"),
                   R::maskNationalId(R::patientValue(row, {QStringLiteral("national_id"), QStringLiteral("aadhar")}, nr)),
                   ClinicalIcon::visibility, QStringLiteral("national-id"))});
    sections << section(
        QStringLiteral("Contact"), QStringLiteral("Ways to reach ") + name + u'.',
        {detailRow(QStringLiteral("Mobile"), mobile, ClinicalIcon::phone, QStringLiteral("mobile")),
         detailRow(QStringLiteral("Secondary mobile"),
                   R::patientValue(row, {QStringLiteral("secondary_mobile"), QStringLiteral("contact_number")}, nr),
                   ClinicalIcon::phone, QStringLiteral("secondary-mobile")),
         detailRow(QStringLiteral("Email"), R::patientValue(row, {QStringLiteral("email_address"), QStringLiteral("email")}, nr),
                   ClinicalIcon::send, QStringLiteral("email")),
         detailRow(QStringLiteral("Address"), R::addressOf(row), ClinicalIcon::infoOutline, QStringLiteral("address"))});
    sections << section(QStringLiteral("Clinical summary"), QStringLiteral("High-value context before the next action."),
                        {detailRow(QStringLiteral("Diagnosis"), R::patientValue(row, {QStringLiteral("diagnosis")}, nr),
                                   ClinicalIcon::editNote, QStringLiteral("diagnosis")),
                         detailRow(QStringLiteral("Medical history"),
                                   R::patientValue(row, {QStringLiteral("medical_history")}, nr), ClinicalIcon::editNote,
                                   QStringLiteral("medical-history")),
                         detailRow(QStringLiteral("Blood group"), R::patientValue(row, {QStringLiteral("blood_group")}, nr),
                                   ClinicalIcon::infoOutline, QStringLiteral("blood-group"))});
    QPointer<PatientDetailScreen> self(this);
    auto act = [self](void (PatientDetailScreen::*method)()) {
        return [self, method] {
            if (self)
                (self.data()->*method)();
        };
    };
    auto* addDocument = button(QStringLiteral("Add document"), ClinicalButtonVariant::secondary, ClinicalIcon::openInNew,
                               QStringLiteral("quick-add-document"), act(&PatientDetailScreen::addPatientDocument));
    addDocument->setBusyLabel(QStringLiteral("Adding document"));
    addDocument->setBusy(PatientDocumentIntakeFlow::of(this, {})->isRunning());
    QList<QWidget*> actions{
        button(QStringLiteral("New prescription"), ClinicalButtonVariant::primary, ClinicalIcon::editNote,
               QStringLiteral("quick-new-prescription"), [self] {
                   if (self)
                       self->launch(PatientHubScreen::prescription);
               }),
        addDocument,
        button(QStringLiteral("Start a visit note"), ClinicalButtonVariant::secondary, ClinicalIcon::editNote,
               QStringLiteral("quick-start-visit"), act(&PatientDetailScreen::startVisitNote)),
        button(QStringLiteral("New appointment"), ClinicalButtonVariant::secondary, ClinicalIcon::calendarToday,
               QStringLiteral("quick-new-appointment"), act(&PatientDetailScreen::createPatientAppointment)),
        button(QStringLiteral("Book a course"), ClinicalButtonVariant::secondary, ClinicalIcon::eventRepeat,
               QStringLiteral("quick-book-course"), act(&PatientDetailScreen::bookCourse)),
        button(QStringLiteral("Join the waitlist"), ClinicalButtonVariant::secondary, ClinicalIcon::hourglass,
               QStringLiteral("quick-join-waitlist"), act(&PatientDetailScreen::joinWaitlist)),
        button(QStringLiteral("Generate bill"), ClinicalButtonVariant::secondary, ClinicalIcon::save,
               QStringLiteral("quick-generate-bill"), [self] {
                   if (self)
                       self->launch(PatientHubScreen::billForm);
               }),
        button(QStringLiteral("Rate session"), ClinicalButtonVariant::quiet, ClinicalIcon::taskAlt,
               QStringLiteral("quick-rate-session"), act(&PatientDetailScreen::ratePatient)),
        button(QStringLiteral("Messaging preference"), ClinicalButtonVariant::quiet, ClinicalIcon::chat,
               QStringLiteral("quick-messaging-preference"), act(&PatientDetailScreen::editMessagingConsent)),
    };
    auto* quick = new ClinicalSection(QStringLiteral("Quick actions"), ClinicalWrapLayout::hostOf(actions, 8, 8));
    quick->setDescription(QStringLiteral("Most common next steps for this patient."));
    sections << quick;
    auto* pane = vbox(sections, 24);
    pane->setObjectName(QStringLiteral("identity-pane"));
    return pane;
}

QWidget* PatientDetailScreen::documentCard(const JsonObject& row, const QList<PatientViewerDocument>& pages, int page)
{
    const QString kind = PatientHubRules::documentType(row);
    const bool digital = PatientHubRules::isDigitalPrescription(kind);
    const QString title = PatientHubRules::documentTitle(row);
    const bool opens = digital || page >= 0;
    auto* content = new QWidget;
    auto* line = new QHBoxLayout(content);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(new ClinicalIconBadge(digital ? ClinicalIcon::editNote : ClinicalIcon::visibility, 40, 20), 0, Qt::AlignTop);
    auto* titleText = new ClinicalTextLabel(title, [](const AppTheme& t) { return t.textTheme.titleSmall; });
    titleText->setObjectName(QStringLiteral("document-title"));
    QList<QWidget*> texts{titleText, smallMuted(PatientHubRules::formatPatientDateTime(row.value(QStringLiteral("created_at"))))};
    if (!digital && page < 0) {
        auto* missing = smallMuted(QStringLiteral("Document unavailable on this device."));
        missing->setObjectName(QStringLiteral("document-unavailable"));
        texts << missing;
    }
    line->addWidget(vbox(texts, 4), 1);
    auto* menuButton = new QToolButton;
    menuButton->setObjectName(QStringLiteral("document-options"));
    menuButton->setText(QStringLiteral("\u22ee"));
    menuButton->setToolTip(QStringLiteral("Document options"));
    menuButton->setAccessibleName(QStringLiteral("Document options"));
    menuButton->setPopupMode(QToolButton::InstantPopup);
    QPointer<PatientDetailScreen> self(this);
    // The menu is made when it is first asked for: a long record has hundreds of cards, and a
    // menu each is most of what building them costs.
    QObject::connect(menuButton, &QToolButton::clicked, menuButton, [menuButton, self, row] {
        if (!menuButton->findChild<QMenu*>()) {
            auto* menu = new QMenu(menuButton);
            auto addAction = [menu, self, row](const QString& label, const QString& action) {
                QAction* entry = menu->addAction(label);
                entry->setData(action);
                QObject::connect(entry, &QAction::triggered, menu, [self, row, action] {
                    if (self)
                        self->handleDocAction(action, row);
                });
            };
            if (PatientHubRules::hasRecognizableText(row))
                addAction(QStringLiteral("Text in this photo"), QStringLiteral("text"));
            addAction(QStringLiteral("Rename"), QStringLiteral("rename"));
            addAction(QStringLiteral("Delete"), QStringLiteral("delete"));
        }
        // Below the button, kept inside the program's window: a card at the right or bottom edge
        // opens its menu to the left of or above the button instead.
        QMenu* menu = menuButton->findChild<QMenu*>();
        const QRect window = menuButton->window()->geometry();
        const QSize size = menu->sizeHint();
        QPoint at = menuButton->mapToGlobal(QPoint(menuButton->width() - size.width(), menuButton->height()));
        if (at.y() + size.height() > window.bottom())
            at.setY(menuButton->mapToGlobal(QPoint(0, 0)).y() - size.height());
        at.setX(std::clamp(at.x(), window.left(), std::max(window.left(), window.right() - size.width())));
        at.setY(std::clamp(at.y(), window.top(), std::max(window.top(), window.bottom() - size.height())));
        menu->popup(at);
    });
    line->addWidget(menuButton, 0, Qt::AlignTop);
    auto* card = new ClinicalCard(content);
    card->setObjectName(QStringLiteral("document-card"));
    card->setProperty("documentId", ValueText::of(row.value(QStringLiteral("id"))));
    card->setPadding(QMargins(16, 16, 16, 16));
    card->setSemanticLabel(opens ? QStringLiteral("Open ") + title : QStringLiteral("Document unavailable: ") + title);
    if (opens)
        card->setOnTap([self, row, pages, page, digital] {
            if (!self)
                return;
            if (digital)
                self->openTextPrescription(row);
            else
                self->openImageViewer(pages, page);
        });
    return card;
}

QWidget* PatientDetailScreen::buildDocumentCollection(const QList<JsonObject>& rows, const QString& emptyBody,
                                                      const QString& emptyTitle)
{
    if (_relatedFailed && _documents.isEmpty())
        return sectionLoadError();
    if (rows.isEmpty())
        return sectionEmpty(ClinicalIcon::inboxOutline, emptyBody, emptyTitle);
    QList<int> pageOf;
    const QList<PatientViewerDocument> pages = viewerDocumentsFor(rows, &pageOf);
    // A long record's cards are made as they come into view.
    QPointer<PatientDetailScreen> self(this);
    return new ClinicalLazyColumn(
        int(rows.size()),
        [self, rows, pages, pageOf](int i) { return self ? self->documentCard(rows.at(i), pages, pageOf.at(i)) : nullptr; }, 12,
        80);
}

QWidget* PatientDetailScreen::documentCollection(int which)
{
    if (which == 0)
        return buildDocumentCollection(PatientHubRules::documentsFor(_documents, false),
                                       QStringLiteral("Add a report, scan, or clinical image."),
                                       QStringLiteral("No documents yet"));
    if (which == 1)
        return buildDocumentCollection(PatientHubRules::documentsFor(_documents, false, true),
                                       QStringLiteral("A sick-leave or fitness certificate written here carries your "
                                                      "registration number and is filed against this patient."),
                                       QStringLiteral("No certificates yet"));
    QList<QWidget*> parts;
    if (!_pendingPrescriptions.isEmpty()) {
        auto* progress = new ClinicalProgress(QStringLiteral("Optimizing the captured prescription"));
        auto* card = new ClinicalCard(progress);
        card->setTone(ClinicalCardTone::info);
        card->setTitle(QStringLiteral("Processing prescription"));
        card->setObjectName(QStringLiteral("processing-prescription"));
        parts << card;
    }
    parts << buildDocumentCollection(PatientHubRules::documentsFor(_documents, true),
                                     QStringLiteral("Create a digital prescription or capture a handwritten one."),
                                     QStringLiteral("No prescriptions yet"));
    return vbox(parts, 12);
}

QWidget* PatientDetailScreen::appointmentCard(const JsonObject& row)
{
    const bool past = PatientHubRules::appointmentIsPast(row, today());
    QList<QWidget*> parts{detailRow(past ? QStringLiteral("Previous visit") : QStringLiteral("Upcoming visit"),
                                    PatientHubRules::appointmentLabel(row),
                                    past ? ClinicalIcon::close : ClinicalIcon::taskAlt, QStringLiteral("appointment"))};
    const QString rule = ValueText::of(row.value(QStringLiteral("recurrence_rule")));
    if (const auto course = Recurrence::tryParseRrule(rule)) {
        auto* courseLine = smallMuted(QStringLiteral("Part of a course: ") + course->describe());
        courseLine->setObjectName(QStringLiteral("appointment-course"));
        parts << courseLine;
    }
    if (!past) {
        QPointer<PatientDetailScreen> self(this);
        parts << ShellWidgets::row({button(QStringLiteral("Calendar file"), ClinicalButtonVariant::quiet, ClinicalIcon::calendarMonth,
                                 QStringLiteral("appointment-calendar-file"), [self, row] {
                                     if (self)
                                         self->saveAppointmentIcs(row);
                                 })});
    }
    auto* card = new ClinicalCard(vbox(parts, 8));
    card->setObjectName(QStringLiteral("appointment-card"));
    card->setProperty("appointmentId", ValueText::of(row.value(QStringLiteral("id"))));
    card->setPadding(QMargins(16, 16, 16, 16));
    return card;
}

QWidget* PatientDetailScreen::buildAppointments()
{
    if (_relatedFailed && _appointments.isEmpty())
        return sectionLoadError();
    if (_appointments.isEmpty())
        return sectionEmpty(ClinicalIcon::calendarToday, QStringLiteral("Schedule the next visit when follow-up is needed."),
                            QStringLiteral("No appointments yet"));
    const QList<JsonObject> rows = _appointments;
    QPointer<PatientDetailScreen> self(this);
    return new ClinicalLazyColumn(
        int(rows.size()), [self, rows](int i) { return self ? self->appointmentCard(rows.at(i)) : nullptr; }, 12, 110);
}

QWidget* PatientDetailScreen::buildCollectionPane(const JsonObject& row)
{
    QPointer<PatientDetailScreen> self(this);
    auto launcher = [self](PatientHubScreen screen) {
        return [self, screen] {
            if (self)
                self->launch(screen);
        };
    };
    auto section = [](const QString& title, const QString& description, QWidget* trailing, QWidget* child,
                      const QString& key) {
        auto* s = new ClinicalSection(title, child);
        s->setDescription(description);
        if (trailing)
            s->setTrailing(trailing);
        s->setObjectName(key);
        return s;
    };
    const QString holderKeys[3] = {QStringLiteral("documents-collection"), QStringLiteral("certificates-collection"),
                                   QStringLiteral("prescriptions-collection")};
    for (int which = 0; which < 3; ++which) {
        QWidget* holder = vbox({documentCollection(which)}, 0);
        holder->setObjectName(holderKeys[which]);
        _collectionHolders[which] = holder;
    }
    QWidget* appointments = vbox({buildAppointments()}, 0);
    appointments->setObjectName(QStringLiteral("appointments-collection"));
    _appointmentsHolder = appointments;
    QList<QWidget*> sections;
    auto* addDocument = button(QStringLiteral("Add document"), ClinicalButtonVariant::secondary, ClinicalIcon::openInNew,
                               QStringLiteral("documents-add"), [self] {
                                   if (self)
                                       self->addPatientDocument();
                               });
    addDocument->setBusyLabel(QStringLiteral("Adding document"));
    addDocument->setBusy(PatientDocumentIntakeFlow::of(this, {})->isRunning());
    // "Give this patient their record" sits beside it, for a user who may export a record.
    auto* recordCopy = PatientRecordCopyAction::of(this, _patientNumber, [self] { return self && self->canUsePatient(); })
                           ->button();
    sections << section(QStringLiteral("Documents"), QStringLiteral("Reports, scans, consent forms, and clinical media."),
                        ShellWidgets::row({recordCopy, addDocument}, 8, false), _collectionHolders[0],
                        QStringLiteral("section-documents"));
    sections << section(QStringLiteral("Appointments"), QStringLiteral("Upcoming and previous visits in one timeline."),
                        button(QStringLiteral("New appointment"), ClinicalButtonVariant::secondary, ClinicalIcon::calendarToday,
                               QStringLiteral("appointments-new"),
                               [self] {
                                   if (self)
                                       self->createPatientAppointment();
                               }),
                        appointments, QStringLiteral("section-appointments"));
    sections << PatientRetentionSection::of(this, _patientNumber)->section();
    sections << PatientConditionSummary::of(this, _patientNumber, [self] { return self && self->canUsePatient(); }, _env.hub.conditions)
                    ->section(launcher(PatientHubScreen::problemList));
    sections << section(QStringLiteral("Results"),
                        QStringLiteral("Values from reports, with their ranges, and anything ordered that has not come back."),
                        button(QStringLiteral("Open results"), ClinicalButtonVariant::secondary, ClinicalIcon::search,
                               QStringLiteral("results-open"), launcher(PatientHubScreen::labResults)),
                        nullptr, QStringLiteral("section-results"));
    sections << section(QStringLiteral("Consent and privacy"),
                        QStringLiteral("What this patient was told, and what they agreed to. Reminders and photographs are "
                                       "theirs to withdraw; the clinical record is not."),
                        button(QStringLiteral("Open consent"), ClinicalButtonVariant::secondary, ClinicalIcon::checkCircleOutline,
                               QStringLiteral("consent-open"), launcher(PatientHubScreen::consent)),
                        nullptr, QStringLiteral("section-consent"));
    sections << section(QStringLiteral("Certificates and letters"),
                        QStringLiteral("Sick leave, fitness, referrals. Each one is filed here as it is issued."),
                        button(QStringLiteral("Write a certificate"), ClinicalButtonVariant::secondary, ClinicalIcon::editNote,
                               QStringLiteral("certificate-write"), launcher(PatientHubScreen::certificate)),
                        _collectionHolders[1], QStringLiteral("section-certificates"));
    sections << section(QStringLiteral("Prescriptions"), QStringLiteral("Digital prescriptions and captured handwritten notes."),
                        button(QStringLiteral("New prescription"), ClinicalButtonVariant::primary, ClinicalIcon::editNote,
                               QStringLiteral("prescriptions-new"), launcher(PatientHubScreen::prescription)),
                        _collectionHolders[2], QStringLiteral("section-prescriptions"));
    sections << section(QStringLiteral("Bills"), QStringLiteral("Billing starts with the current patient context."),
                        ShellWidgets::row({button(QStringLiteral("View bills"), ClinicalButtonVariant::quiet, ClinicalIcon::search,
                                         QStringLiteral("bills-view"), launcher(PatientHubScreen::billHistory)),
                                  button(QStringLiteral("Generate bill"), ClinicalButtonVariant::secondary, ClinicalIcon::save,
                                         QStringLiteral("bills-generate"), launcher(PatientHubScreen::billForm))}, 8, false),
                        sectionEmpty(ClinicalIcon::save,
                                     QStringLiteral("Create a bill to continue in the billing workspace without re-entering "
                                                    "patient details."),
                                     QStringLiteral("Ready for the next bill")),
                        QStringLiteral("section-bills"));
    const QString nr = PatientHubRules::kNotRecorded;
    auto* activity = new ClinicalCard(vbox(
        {detailRow(QStringLiteral("Record created"), PatientHubRules::formatPatientDateTime(row.value(QStringLiteral("created_at"))),
                   ClinicalIcon::calendarToday, QStringLiteral("record-created")),
         detailRow(QStringLiteral("Last updated"), PatientHubRules::formatPatientDateTime(row.value(QStringLiteral("updated_at"))),
                   ClinicalIcon::sync, QStringLiteral("last-updated")),
         detailRow(QStringLiteral("Referred by"), PatientHubRules::patientValue(row, {QStringLiteral("referred_by")}, nr),
                   ClinicalIcon::person, QStringLiteral("referred-by")),
         detailRow(QStringLiteral("Patient notes"),
                   PatientHubRules::patientValue(row, {QStringLiteral("patient_notes"), QStringLiteral("remarks")},
                                                 QStringLiteral("No notes recorded")),
                   ClinicalIcon::editNote, QStringLiteral("patient-notes"))},
        0));
    activity->setPadding(QMargins(16, 8, 16, 8));
    sections << section(QStringLiteral("Activity"), QStringLiteral("Record lifecycle and latest clinical updates."), nullptr,
                        activity, QStringLiteral("section-activity"));
    // The erasure reads and writes the database these screens were given.
    PatientErasureSection::Options erasure;
    erasure.statusFor = _env.hub.retentionStatus;
    erasure.erase = _env.hub.erasePatient;
    sections << PatientErasureSection::of(
                    this, _patientNumber, [self] { return self && self->canUsePatient(); },
                    [self] {
                        if (self)
                            self->closePatient();
                    },
                    std::move(erasure))
                    ->section();
    auto* pane = vbox(sections, 32);
    pane->setObjectName(QStringLiteral("collection-pane"));
    pane->layout()->setContentsMargins(0, 0, 0, 24);
    return pane;
}

// --- document intake -------------------------------------------------------------------------

void PatientDetailScreen::installDocumentIntake()
{
    QPointer<PatientDetailScreen> self(this);
    PatientDocumentIntakeFlow::Hub hooks;
    hooks.canUsePatient = [self] { return self && self->canUsePatient(); };
    hooks.patientNumber = [self] { return self ? self->_patientNumber : QString(); };
    hooks.showSnack = [self](const QString& message, bool error) {
        if (self)
            self->showSnack(message, error);
    };
    hooks.reloadPatient = [self] {
        if (self)
            self->loadPatient();
    };
    hooks.showUnavailable = [self](const QString& message) {
        if (self)
            self->showUnavailable(message);
    };
    hooks.createDigitalPrescription = [self] {
        if (self)
            self->launch(PatientHubScreen::prescription);
    };
    hooks.pickImages = _env.pickImages;
    hooks.changed = [self] {
        if (self)
            self->scheduleRebuild();
    };
    PatientDocumentIntakeFlow::Services services = _env.hub.intake;
    if (_env.hub.enqueuePrescription)
        services.enqueuePrescription = _env.hub.enqueuePrescription;
    (void)PatientDocumentIntakeFlow::of(this, std::move(hooks), std::move(services));
}

void PatientDetailScreen::installRetention()
{
    QPointer<PatientDetailScreen> self(this);
    PatientRetentionSection::Hub hooks;
    hooks.canUsePatient = [self] { return self && self->canUsePatient(); };
    hooks.captureWriteBinding = [self](std::function<void(std::optional<LocalWriteBinding>)> done) {
        if (!self)
            return done(std::nullopt);
        self->captureWriteBinding(std::move(done));
    };
    hooks.readFailed = [self] {
        if (self && self->canUsePatient())
            self->setRelatedFailed(true);
    };
    hooks.showError = [self](const QString& message) {
        if (self)
            self->showSnack(message, true);
    };
    (void)PatientRetentionSection::of(this, _patientNumber, std::move(hooks), {_env.hub.retentionStatus, _env.hub.setRetention});
}

PatientRetentionSection* PatientDetailScreen::retention()
{
    return PatientRetentionSection::of(this, _patientNumber);
}

void PatientDetailScreen::addPatientDocument()
{
    if (!canUsePatient())
        return;
    PatientDocumentIntakeFlow::of(this, {})->start();
}

void PatientDetailScreen::showUnavailable(const QString& message)
{
    _unavailableMessage = message;
    invalidatePatientBinding();
    scheduleRebuild();
}
