/*
 * Runs the page that registers a new patient, adding a clinical-documents block to the shared
 * patient form. Picked images are read, compressed and optionally text-recognised in a task, then
 * held in _documents until the save; nothing is filed for a patient before that. Saving validates
 * the form, creates the patient record first, and then files the photo and each document under the
 * number that creation returned. Picking and saving exclude each other through isSaving() and
 * isPreparingMedia(), and refreshDocuments() must follow a change to those flags or to the list,
 * because the count, thumbnails, progress and button are derived from them. Failures after the
 * patient exists are reported but do not undo the registration.
 */
#include "screens/patients/patient_registration_screen.h"

#include "screens/patient_hub/patient_hub_launchers.h"
#include "widgets/clinical/clinical_navigator.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "services/compression_engine.h"
#include "services/patients/patient_identity.h"
#include "services/patients/patient_records.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_sheet_action.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Shown when either prescription choice is made while no saved patient number is held.
const QString kRegisterFirst = QStringLiteral("Register the patient first, then add a prescription from the patient record.");

// The failure lines logged here carry this type name and not the exception's message.
QString typeOf(const std::exception_ptr& failure) { return HalvyraError::typeNameOf(failure); }

void log(const QString& line) { DebugLog::print(u"", line); }

// One source file's bytes, or none when it is over the limit or the page closed while it was
// read (never more than the limit is buffered, also for a file that grows while it is read).
std::optional<QByteArray> readWithinLimit(const QString& path, qint64 limit, const std::function<bool()>& open)
{
    // Two outcomes mean two things to the caller: an empty result is a limit or a closed page,
    // while an exception is a file that could not be read.
    QFile file(path);
    if (file.size() > limit)
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("document_unreadable");
    QByteArray bytes;
    while (!file.atEnd()) {
        // Reading in 64 KB steps lets a closed page or an exceeded limit stop the work partway
        // through a large file.
        const QByteArray chunk = file.read(64 * 1024);
        if (chunk.isEmpty() && file.error() != QFile::NoError)
            throw std::runtime_error("document_unreadable");
        // The buffer never exceeds the limit, so the subtraction cannot go negative. With 10 bytes
        // left, a chunk of 10 is accepted and one of 11 ends the read; a file of exactly the limit
        // therefore passes.
        if (!open() || chunk.size() > limit - bytes.size())
            return std::nullopt;
        bytes += chunk;
    }
    return bytes;
}

// What one pick of images added, and what it left out by position.
struct PickedDocuments {
    QList<PatientRegistrationScreen::PreparedDocument> added;
    QList<int> excluded;  // the first ten positions left out for the limits
    // Counts all the positions left out, so it can be larger than the excluded list, which stops
    // at ten.
    int excludedCount = 0;
    QStringList unreadable;  // "Selected image <p>"
};

// Builds a fixed 96 by 96 label without a parent; the layout it is inserted into takes it over.
// Bytes that do not decode as an image give a transparent tile, so the strip still shows one tile
// for each document.
QWidget* thumbnail(const QByteArray& bytes)
{
    auto* label = new QLabel;
    label->setFixedSize(96, 96);
    QImage image = QImage::fromData(bytes);
    QPixmap pixmap(96, 96);
    pixmap.fill(Qt::transparent);
    if (!image.isNull()) {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, 96, 96), 12, 12);
        // The clip must be set before the image is drawn, or the corners would stay square.
        p.setClipPath(path);
        // Scaling by expansion covers the whole tile and crops the longer side evenly: a 400 by
        // 200 image becomes 192 by 96 and is drawn from x = -48, showing its middle.
        const QImage scaled = image.scaled(96, 96, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        p.drawImage(QPointF((96 - scaled.width()) / 2.0, (96 - scaled.height()) / 2.0), scaled);
    }
    label->setPixmap(pixmap);
    label->setAccessibleName(QStringLiteral("Clinical document"));
    return label;
}

}  // namespace

PatientRegistrationScreen::PatientRegistrationScreen(PatientScreensEnvironment env, QWidget* parent)
    : PatientFormScreen(PatientFormSections::Mode::registration,
                        Texts{QStringLiteral("Register patient"),
                              QStringLiteral("Create one durable patient record for clinical, billing, and messaging workflows."),
                              QStringLiteral("Save patient"), QStringLiteral("Saving patient"),
                              QStringLiteral("Writing the patient record to local storage."),
                              QStringLiteral("Add an optional photo to make this patient easier to identify."),
                              QStringLiteral("Optional profile photo, prescriptions, and supporting clinical images.")},
                        std::move(env), parent)
{
    setObjectName(QStringLiteral("patient-registration-screen"));
    // The hook is optional, so an environment without it still gives a working form.
    if (_env.preparePincodes)
        _env.preparePincodes();
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new ClinicalTextLabel(QStringLiteral("Clinical documents"), [](const AppTheme& t) { return t.textTheme.titleMedium; }));
    _documentCount = new ClinicalTextLabel(QString(), [](const AppTheme& t) { return t.textTheme.bodyMedium; });
    _documentCount->setObjectName(QStringLiteral("document-count"));
    column->addWidget(_documentCount);
    column->addWidget(new ClinicalTextLabel(
        QStringLiteral("Limit: 100 documents or 16 MB of prepared data; excluded originals remain unchanged."),
        [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); }));
    auto* strip = new QWidget;
    _thumbnailRow = new QHBoxLayout(strip);
    _thumbnailRow->setContentsMargins(0, 0, 0, 0);
    _thumbnailRow->setSpacing(8);
    // This stretch keeps the thumbnails to the left and stays the last item in the row;
    // refreshDocuments() counts on it being there.
    _thumbnailRow->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setWidget(strip);
    scroll->setWidgetResizable(true);
    scroll->setFixedHeight(96 + 4);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    // The strip stays transparent on the card (a scroll view fills itself with the window grey).
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    strip->setAutoFillBackground(false);
    scroll->setObjectName(QStringLiteral("document-thumbnails"));
    _thumbnails = scroll;
    column->addWidget(scroll);
    _documentProgress = new ClinicalProgress(QStringLiteral("Preparing documents"));
    _documentProgress->setDetail(QStringLiteral("Finish selecting documents before saving this patient."));
    column->addWidget(_documentProgress);
    _addDocuments = new ClinicalButton(QStringLiteral("Add documents"), ClinicalButtonVariant::secondary, [this] { pickDocuments(); });
    _addDocuments->setObjectName(QStringLiteral("add-documents"));
    column->addWidget(_addDocuments, 0, Qt::AlignLeft);
    setMediaExtra(block);
    // Must come after the label, strip, progress and button exist, since it uses all of them
    // without null checks.
    refreshDocuments();
}

// Brings the block in line with _documents and the two busy flags. It rebuilds the strip from the
// list each time, so it can be called after any change and repeated without harm.
void PatientRegistrationScreen::refreshDocuments()
{
    _documentCount->setText(_documents.isEmpty() ? QStringLiteral("No documents added.")
                                                 : QString::number(_documents.size()) + QStringLiteral(" documents ready to save."));
    _thumbnails->setVisible(!_documents.isEmpty());
    // Stops at one item to spare the trailing stretch. takeAt() only detaches an item, so the
    // thumbnail widget and its layout item are both deleted here.
    while (_thumbnailRow->count() > 1) {
        QLayoutItem* item = _thumbnailRow->takeAt(0);
        delete item->widget();
        delete item;
    }
    for (int i = 0; i < _documents.size(); ++i)
        _thumbnailRow->insertWidget(i, thumbnail(_documents[i].bytes));
    // isPreparingMedia() alone does not say that documents are being prepared; the button's busy
    // state, set in addDocumentFiles(), ties the progress display to a document pick.
    _documentProgress->setVisible(isPreparingMedia() && !isSaving() && _addDocuments->isBusy());
    const bool blocked = isSaving() || isPreparingMedia();
    // While blocked the button gets an empty handler; pickDocuments() repeats the same test for
    // calls that come another way.
    _addDocuments->setOnPressed(blocked ? std::function<void()>() : std::function<void()>([this] { pickDocuments(); }));
}

// Words the notice for images left out by a limit. The positions may be only the first ten, while
// count is the full number and decides between singular and plural.
QString PatientRegistrationScreen::documentCapacityMessage(const QList<int>& positions, int count)
{
    QStringList noted;
    for (int p : positions)
        noted << QString::number(p);
    QString text = (count == 1 ? QStringLiteral("Selected image ") : QStringLiteral("Selected images ")) + noted.join(QStringLiteral(", "));
    // With ten positions and a count of 15 this adds " (first 10 of 15)"; when all the positions
    // are listed nothing is added.
    if (positions.size() < count)
        text += QStringLiteral(" (first ") + QString::number(positions.size()) + QStringLiteral(" of ") + QString::number(count) + u')';
    text += count == 1 ? QStringLiteral(" was") : QStringLiteral(" were");
    text += QStringLiteral(" not added. Registration keeps up to 100 documents and 16 MB of prepared data; each source is capped at "
                           "16 MB. Original files remain unchanged; for an oversized selection, choose a smaller image or add "
                           "remaining documents from the patient record after registration.");
    return text;
}

void PatientRegistrationScreen::pickDocuments()
{
    if (isSaving() || isPreparingMedia())
        return;
    const QList<ClinicalSheetAction> actions{
        {QStringLiteral("prescription"), QStringLiteral("Capture prescription"),
         QStringLiteral("Use the prescription camera and local compression."), ClinicalIcon::none, ClinicalStatusTone::info},
        {QStringLiteral("digital_prescription"), QStringLiteral("Create digital prescription"),
         QStringLiteral("Open the structured prescription editor."), ClinicalIcon::editNote, ClinicalStatusTone::info},
        {QStringLiteral("gallery"), QStringLiteral("Photo library"), QStringLiteral("Choose one or more existing images."),
         ClinicalIcon::none, ClinicalStatusTone::info},
    };
    // The answer arrives through a callback, by which time the page may be gone, so the callback
    // holds a guarded pointer and not a plain one.
    QPointer<PatientRegistrationScreen> self(this);
    showClinicalActionSheet(this, QStringLiteral("Add clinical documents"),
                            QStringLiteral("Choose how to add prescriptions or supporting images."), actions,
                            [self](std::optional<QVariant> choice) {
                                if (!self || !choice)
                                    return;
                                const QString value = choice->toString();
                                if (value != QLatin1String("gallery")) {
                                    // A prescription needs a registered patient; before the save there is none.
                                    if (self->form()->field(QStringLiteral("patient_number"))->text().trimmed().isEmpty() ||
                                        self->_savedNumber.isEmpty()) {
                                        self->showSnack(kRegisterFirst, true);
                                        return;
                                    }
                                    if (value == QLatin1String("digital_prescription"))
                                        self->openDigitalPrescription();
                                    return;
                                }
                                if (!self->_env.pickImages)
                                    return;
                                const QStringList paths = self->_env.pickImages(self);
                                // The page is tested again because it may have been destroyed
                                // while the picker was open. An empty selection changes nothing.
                                if (self && !paths.isEmpty())
                                    self->addDocumentFiles(paths);
                            });
}

// Opens the prescription page for the patient already saved. Without a launcher, a navigator or a
// page it returns silently.
void PatientRegistrationScreen::openDigitalPrescription()
{
    const PatientHubLauncher& launcher = PatientHubLaunchers::entry(PatientHubScreen::prescription);
    auto* nav = ClinicalNavigator::of(this);
    if (!launcher.open || !nav)
        return;
    // The chart number the patient was saved under: the form shows its display form.
    PatientHubLaunch launch;
    launch.patientNumber = _savedNumber;
    const QString name = form()->field(QStringLiteral("patient_name"))->text().trimmed();
    launch.patientName = name.isEmpty() ? QStringLiteral("Unknown") : name;
    QWidget* page = launcher.open(launch);
    if (!page)
        return;
    QPointer<PatientRegistrationScreen> self(this);
    // Only a result that converts to true brings the message; closing the editor without one says
    // nothing.
    nav->push(page, [self](std::optional<QVariant> result) {
        if (self && result && result->toBool())
            self->showSnack(QStringLiteral("Digital prescription generated and saved locally."));
    });
}

// Takes the chosen files through reading, compression, the limits and recognition, in the order
// picked. The page's own list is changed only in the completion handler, so a failed run leaves
// the earlier documents as they were.
void PatientRegistrationScreen::addDocumentFiles(const QStringList& paths)
{
    if (isSaving() || isPreparingMedia() || paths.isEmpty())
        return;
    // The button is made busy and the flag is set before the refresh, because the refresh reads
    // both to show the progress and block the button.
    _addDocuments->setBusy(true);
    setPreparingDocuments(true);
    refreshDocuments();
    auto recognize = _env.recognizeText;
    // The byte limit covers the whole registration, so the sum starts from the documents kept by
    // earlier picks.
    qint64 total = 0;
    for (const auto& d : _documents)
        total += d.bytes.size();
    // The pick holds the preparing flag, so nothing else adds documents until it ends: the
    // images are taken one at a time against the count and the bytes prepared so far. An image
    // past the hundredth is not read at all, and the run stops once the page has closed.
    QPointer<PatientRegistrationScreen> self(this);
    // The work gets its own copies of the paths, the recogniser and both running totals; the
    // lambda is mutable because it advances those totals. The second lambda applies the result to
    // the page.
    UiTask::run(
        this,
        [paths, recognize, self, prepared = qsizetype(_documents.size()), total]() mutable {
            const std::function<bool()> open = [self] { return !self.isNull(); };
            PickedDocuments out;
            // Counts every image left out but notes only the first ten positions, which keeps the
            // message short for a large selection.
            const auto exclude = [&out](int position) {
                ++out.excludedCount;
                if (out.excluded.size() < 10)
                    out.excluded << position;
            };
            int position = 0;
            for (const QString& path : paths) {
                // Counted from 1 and raised for every path, including those that fail, so the
                // numbers in messages match the order of selection.
                ++position;
                if (!open())
                    break;
                // Continues instead of stopping, so that the rest are counted. With 95 documents
                // held and 20 small images picked, the first five are added, excludedCount becomes
                // 15 and positions 6 to 15 are noted.
                if (prepared >= kMaxDocuments) {
                    exclude(position);
                    continue;
                }
                std::optional<QByteArray> bytes;
                try {
                    bytes = readWithinLimit(path, kMaxDocumentBytes, open);
                } catch (...) {
                    log(QStringLiteral("Document read failed: ") + typeOf(std::current_exception()));
                    out.unreadable << QStringLiteral("Selected image ") + QString::number(position);
                    continue;
                }
                // An empty result can also mean that the page closed during the read, so this test
                // comes before the image is counted as over the limit.
                if (!open())
                    break;
                if (!bytes) {
                    exclude(position);
                    continue;
                }
                // A failed compression keeps the bytes as read, at their full length.
                try {
                    // Compression comes before the total is checked, so the limit applies to
                    // prepared bytes: a 6 MB source that shrinks to 1 MB uses 1 MB. An empty
                    // answer also keeps the bytes as read.
                    if (auto compressed = CompressionEngine::compressDocumentBytes(*bytes))
                        bytes = std::move(*compressed);
                } catch (...) {
                }
                if (!open())
                    break;
                // Testing the total first keeps the subtraction from going negative. With 1 MB
                // left, a 2 MB image is left out, yet a later one of half a megabyte can still be
                // added.
                if (total > kMaxDocumentBytes || bytes->size() > kMaxDocumentBytes - total) {
                    exclude(position);
                    continue;
                }
                // Recognition is best effort: a document it cannot read is kept without text.
                QString text;
                // Runs only for an image that has passed the limits, and reads the original file
                // by its path, not the compressed bytes.
                if (recognize) {
                    try {
                        text = recognize(path);
                    } catch (...) {
                    }
                }
                ++prepared;
                // The size must be added before the next line moves the bytes away. Both totals
                // advance only for images that are kept.
                total += bytes->size();
                out.added.append({std::move(*bytes), text});
            }
            return out;
        },
        [this](UiTask::Outcome<PickedDocuments> outcome) {
            // Both states are cleared before either refresh below, or the block would stay busy
            // and blocked.
            _addDocuments->setBusy(false);
            setPreparingDocuments(false);
            if (!outcome.ok()) {
                showSnack(QStringLiteral("Could not finish adding documents. Review the selected documents before trying again."), true);
                refreshDocuments();
                return;
            }
            const PickedDocuments& picked = *outcome.value;
            _documents.append(picked.added);
            QStringList parts;
            // Limit and read problems can occur in the same pick, so they are joined into one
            // message.
            if (picked.excludedCount > 0)
                parts << documentCapacityMessage(picked.excluded, picked.excludedCount);
            if (!picked.unreadable.isEmpty())
                parts << picked.unreadable.join(QStringLiteral(", "))
                             + QStringLiteral(" could not be read. Other readable images were kept. Review documents before saving.");
            if (!parts.isEmpty())
                showSnack(parts.join(u' '), true);
            refreshDocuments();
        });
}

// Validates, then creates the patient and files the attachments in one task. A failure before the
// patient exists leaves the page open with its entries; a failure of an attachment is only listed.
void PatientRegistrationScreen::save()
{
    if (isSaving() || isPreparingMedia())
        return;
    const bool valid = form()->validate();
    // Called for both results, so a summary from an earlier failed attempt goes away once the form
    // passes.
    showSummary(!valid);
    if (!valid)
        return;
    if (!_env.clock || !_env.records)
        return;
    const PatientFormRules::Outcome fields = PatientFormRules::registrationFields(form()->values(), *_env.clock);
    // The rules can still refuse values that passed the field checks; their own error text is then
    // shown and nothing is saved.
    if (!fields.fields) {
        showSnack(fields.error, true);
        return;
    }
    // Set before the task starts, so a second press returns at the top and cannot create a second
    // patient.
    setSaving(true);
    refreshDocuments();
    struct Result {
        QString number;
        // Names of the attachments that were not saved, worded for direct use in the message.
        QStringList failures;
    };
    // The row, photo, documents and environment are copied so that the task does not read the
    // page's members while it runs.
    const SyncStoredRow row = *fields.fields;
    const QByteArray photo = photoBytes();
    const QList<PreparedDocument> documents = _documents;
    PatientScreensEnvironment env = _env;
    UiTask::run(
        this,
        [env, row, photo, documents] {
            PatientRecords* records = env.records();
            // Thrown before anything is written, so this ends in the general failure message and
            // no patient is created.
            if (!records)
                throw StateError(QStringLiteral("Database is not initialized."));
            Result r;
            // Must come first: the photo and the documents are filed under the number it returns.
            // An exception here is not caught inside the task, so it fails the whole registration,
            // unlike those from the steps below.
            r.number = records->createPatient(row);
            if (!photo.isEmpty()) {
                std::optional<PatientPhotoStore::Stored> stored;
                try {
                    stored = env.storePhoto(r.number, PatientPhotoStore::registrationFileName(r.number), photo);
                } catch (...) {
                    log(QStringLiteral("Registration: Avatar storage failed (") + typeOf(std::current_exception()) + u')');
                }
                // Recorded on the patient only once the sealed file is proven to hold this photo.
                bool filed = false;
                if (stored) {
                    try {
                        SyncStoredRow fields;
                        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(r.number));
                        fields.insert(QStringLiteral("profile_photo_path"), SyncStoredValue(stored->relativePath));
                        // A missing hook counts as not filed, so a photo that was stored but not
                        // recorded is still reported to the user.
                        filed = env.saveVerifiedPhoto && env.saveVerifiedPhoto(fields, stored->contentHash);
                    } catch (...) {
                        log(QStringLiteral("Registration: Avatar filing failed (") + typeOf(std::current_exception()) + u')');
                    }
                }
                if (!filed)
                    r.failures << QStringLiteral("profile photo");
            }
            int filed = 0;
            for (int i = 0; i < documents.size(); ++i) {
                // Each document has its own try block, so one failure does not stop the rest. If
                // the second of three fails, the first and third are filed and "document 2" is
                // reported.
                try {
                    env.fileDocument(r.number, documents[i].bytes, documents[i].recognizedText);
                    ++filed;
                } catch (...) {
                    log(QStringLiteral("Registration: Document ") + QString::number(i + 1) + QStringLiteral(" save failed (")
                                    + typeOf(std::current_exception()) + u')');
                    r.failures << QStringLiteral("document ") + QString::number(i + 1);
                }
            }
            if (!documents.isEmpty())
                log(QStringLiteral("Registration: Saved ") + QString::number(filed) + QStringLiteral(" of ")
                                + QString::number(documents.size()) + QStringLiteral(" documents."));
            return r;
        },
        [this](UiTask::Outcome<Result> outcome) {
            setSaving(false);
            refreshDocuments();
            // Returns before the page is closed, so the form and the prepared documents remain for
            // another attempt.
            if (!outcome.ok()) {
                log(QStringLiteral("Patient registration failed (") + typeOf(outcome.failure) + QStringLiteral(")."));
                showSnack(QStringLiteral("Failed to register patient. Please try again."), true);
                return;
            }
            setPatientIdText(PatientIdentity::displayOf(outcome.value->number));
            // A failed photo and a failed second document read as "profile photo, document 2". The
            // patient is registered in this case too, so the steps below run as for a full
            // success.
            if (!outcome.value->failures.isEmpty())
                showSnack(QStringLiteral("Patient registered, but ") + outcome.value->failures.join(QStringLiteral(", "))
                              + QStringLiteral(" could not be saved. Re-attach from the patient screen."),
                          true, 8000);
            else
                showSnack(QStringLiteral("Patient registered successfully!"));
            // Kept before the signal is emitted, so a directly connected receiver finds the page
            // already holding its saved number. openDigitalPrescription() launches with this
            // value.
            _savedNumber = outcome.value->number;
            Q_EMIT registered(outcome.value->number);
            closePage();
        });
}
