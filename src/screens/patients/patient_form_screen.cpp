/*
 * Builds the page around the patient form and runs what goes on beside typing: photo preparation,
 * pincode lookup, the validation summary and the saving state. Flags for a running save, photo
 * work and document work are the shared state, and refreshButtons() turns them into labels and
 * handlers, so a change to a flag has to be followed by that call. Slow work goes through
 * UiTask::run, and its result comes back to a callback that updates the page. A subclass supplies
 * save() and drives the rest through setSaving(), showSummary(), setPatientIdText() and
 * setPhotoBytes().
 */
#include "screens/patients/patient_form_screen.h"

#include "services/compression_engine.h"
#include "theme/app_theme.h"
#include "theme/clinical_colors.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_divider.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_sheet_action.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"

#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The limit comes from the compression engine, so a file accepted here is no larger than what the
// engine takes as input.
constexpr qint64 kMaxPhotoFileBytes = CompressionEngine::kMaximumImageInputBytes;

// Both forms of one photo. `compressed` is empty when the engine gives no smaller version back,
// and the caller then uses `raw`.
struct PreparedPhoto {
    QByteArray raw;
    std::optional<QByteArray> compressed;
};

// Runs as the work half of the task in choosePhotoFile(), so it touches no widget. Its exceptions
// end up as a failed outcome there, where one message covers them all.
PreparedPhoto preparePhoto(const QString& path)
{
    QFile file(path);
    // Refuses a large file before reading it. A path that does not exist has size 0 here and is
    // caught by the open below.
    if (file.size() > kMaxPhotoFileBytes)
        throw std::runtime_error("profile_photo_too_large");
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("profile_photo_unreadable");
    PreparedPhoto out;
    // Asks for one byte more than the limit, so that a file which grew after the size check shows
    // itself: a result of limit + 1 bytes is refused, one of exactly the limit passes.
    out.raw = file.read(kMaxPhotoFileBytes + 1);
    if (out.raw.size() > kMaxPhotoFileBytes)
        throw std::runtime_error("profile_photo_too_large");
    out.compressed = CompressionEngine::compressProfilePhotoBytes(out.raw);
    return out;
}

}  // namespace

ProfilePhotoView::ProfilePhotoView(int radius, QWidget* parent) : QWidget(parent), _radius(radius)
{
    setObjectName(QStringLiteral("profile-photo"));
    // Needs _radius, which the initializer list has already set. A radius of 42 gives a fixed 84
    // by 84 square.
    setFixedSize(sizeHint());
    setAccessibleName(QStringLiteral("Profile photo"));
}

QSize ProfilePhotoView::sizeHint() const { return QSize(2 * _radius, 2 * _radius); }

void ProfilePhotoView::setBytes(const QByteArray& bytes)
{
    // Bytes that cannot be decoded also give a null image, so they lead to the person icon just as
    // empty bytes do.
    _image = bytes.isEmpty() ? QImage() : QImage::fromData(bytes);
    update();
}

void ProfilePhotoView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ClinicalColors& colors = AppTheme::of(this).colors;
    const QRectF r(0, 0, width(), height());
    QPainterPath circle;
    circle.addEllipse(r);
    // Without an image the circle is filled and the icon drawn over it; the return keeps the
    // clipping and scaling below away from a null image.
    if (_image.isNull()) {
        p.fillPath(circle, colors.accentSoft);
        ClinicalIcons::paint(&p, r, ClinicalIcon::person, _radius, colors.accentInk);
        return;
    }
    p.setClipPath(circle);
    // Scales to device pixels so the photo stays sharp on dense screens, and expands until the
    // shorter side fills the square. At ratio 2 an 84-pixel view needs 168 by 168, so a 400 by 300
    // photo becomes 224 by 168.
    const QImage scaled = _image.scaled(size() * devicePixelRatioF(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // Cuts the middle out of the scaled image, in its own pixels. For 224 by 168 the offset is
    // (224 - 168) / 2 = 28 from the left and 0 from the top, so 28 columns are lost on either
    // side.
    const QRectF source((scaled.width() - width() * devicePixelRatioF()) / 2, (scaled.height() - height() * devicePixelRatioF()) / 2,
                        width() * devicePixelRatioF(), height() * devicePixelRatioF());
    p.drawImage(r, scaled, source);
}

// Creates the widgets from the inside out and ends with refreshButtons(), which uses the cancel,
// save and photo buttons without null checks. `env` and `texts` are moved into members first, so
// the body must read _env and _texts, not the parameters.
PatientFormScreen::PatientFormScreen(PatientFormSections::Mode mode, Texts texts, PatientScreensEnvironment env,
                                     QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _texts(std::move(texts))
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);

    _progress = new ClinicalProgress(_texts.savingTitle);
    _progress->setObjectName(QStringLiteral("saving-progress"));
    _progress->setDetail(_texts.savingDetail);
    _progress->hide();
    column->addWidget(_progress);

    auto* summaryBody = new QWidget;
    auto* summaryColumn = new QVBoxLayout(summaryBody);
    summaryColumn->setContentsMargins(0, 0, 0, 0);
    summaryColumn->setSpacing(6);
    summaryColumn->addWidget(new ClinicalTextLabel(QStringLiteral("Check the highlighted fields"),
                                                   [](const AppTheme& t) { return t.textTheme.titleMedium; }));
    _summaryLines = new QVBoxLayout;
    _summaryLines->setSpacing(4);
    summaryColumn->addLayout(_summaryLines);
    _summary = new ClinicalCard(summaryBody);
    _summary->setObjectName(QStringLiteral("validation-summary"));
    _summary->setTone(ClinicalCardTone::danger);
    _summary->hide();
    column->addWidget(_summary);

    _form = new PatientFormSections(mode, _env.clock);
    column->addWidget(_form);
    connect(_form, &PatientFormSections::pincodeTyped, this, &PatientFormScreen::onPincodeTyped);
    // Ctrl+Enter pressed inside a field arrives through this signal, because the form's event
    // filter takes that key press. The lambda calls save() at the time of the signal, so the
    // subclass's version runs.
    connect(_form, &PatientFormSections::submitRequested, this, [this] { save(); });

    // Media and documents
    auto* media = new QWidget;
    _mediaLayout = new QVBoxLayout(media);
    _mediaLayout->setContentsMargins(0, 0, 0, 0);
    _mediaLayout->setSpacing(16);
    auto* photoRow = new QWidget;
    auto* row = new QHBoxLayout(photoRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    _photoView = new ProfilePhotoView(42);
    row->addWidget(_photoView, 0, Qt::AlignVCenter);
    auto* texts2 = new QVBoxLayout;
    texts2->setSpacing(2);
    // The title and its line stay together, centred beside the picture.
    texts2->addStretch(1);
    texts2->addWidget(new ClinicalTextLabel(QStringLiteral("Profile photo"), [](const AppTheme& t) { return t.textTheme.titleMedium; }));
    texts2->addWidget(new ClinicalTextLabel(QStringLiteral("Optional. Stored with this patient record."),
                                            [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); }));
    texts2->addStretch(1);
    row->addLayout(texts2, 1);
    _photoButton = new ClinicalButton(QStringLiteral("Add profile photo"), ClinicalButtonVariant::secondary, [this] { pickAvatar(); });
    _photoButton->setObjectName(QStringLiteral("profile-photo-button"));
    _photoButton->setBusyLabel(QStringLiteral("Preparing profile photo"));
    row->addWidget(_photoButton, 0, Qt::AlignVCenter);
    _mediaLayout->addWidget(photoRow);
    auto* mediaCard = new ClinicalCard(media);
    auto* mediaSection = new ClinicalSection(QStringLiteral("Media and documents"), mediaCard);
    mediaSection->setDescription(_texts.mediaSubtitle);
    column->addWidget(mediaSection);

    _scaffold = new ClinicalScaffold(body);
    _header = new ClinicalPageHeader(_texts.title);
    _header->setEyebrow(QStringLiteral("Patient record"));
    _header->setSubtitle(_texts.subtitle);
    _idChip = new ClinicalStatusChip(QString(), ClinicalStatusTone::neutral);
    _idChip->setObjectName(QStringLiteral("patient-id-chip"));
    _idChip->hide();
    _scaffold->setHeader(_header);
    _cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary, [this] { closePage(); });
    _cancel->setObjectName(QStringLiteral("cancel"));
    _save = new ClinicalButton(_texts.saveLabel, ClinicalButtonVariant::primary, [this] { save(); });
    _save->setObjectName(QStringLiteral("save"));
    _save->setIcon(ClinicalIcon::save);
    _scaffold->setActions({_cancel, _save});
    _scaffold->setMaxContentWidth(760);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_scaffold);

    // The shortcuts call save() directly, whatever handler the save button has at the time. A
    // save() override can therefore be entered while isSaving() or isPreparingMedia() is true.
    auto* shortcut = new QShortcut(QKeySequence::Save, this);
    // Limits the shortcut to focus inside this page, so another page in the same window does not
    // set off its save.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] { save(); });
    // Qt reports the main Enter key as Key_Return and the keypad's as Key_Enter, so each needs its
    // own shortcut.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* submit = new QShortcut(QKeySequence(Qt::CTRL | key), this);
        submit->setContext(Qt::WidgetWithChildrenShortcut);
        connect(submit, &QShortcut::activated, this, [this] { save(); });
    }
    refreshButtons();
}

// Adds a divider and then the block at the end of the media column. The layout gives both to the
// media widget as their parent, which then owns them. Another call would add a further divider and
// block below.
void PatientFormScreen::setMediaExtra(QWidget* extra)
{
    auto* line = new ClinicalDivider;
    line->setObjectName(QStringLiteral("media-divider"));
    _mediaLayout->addWidget(line);
    _mediaLayout->addWidget(extra);
}

void PatientFormScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Repeated here because the cancel button depends on the navigator around the page, which the
    // constructor may have run too early to find.
    refreshButtons();
    // The receptionist starts typing the name as soon as the page is up.
    if (!_focusedOnce) {
        _focusedOnce = true;
        QPointer<PatientFormScreen> self(this);
        // The zero timer lets the show event finish before focus moves. _focusedOnce is set
        // beforehand, so coming back to the page later leaves the focus where the user had it.
        QTimer::singleShot(0, this, [self] {
            if (self && self->isVisible())
                if (QWidget* name = self->_form->field(QStringLiteral("patient_name"))->editor())
                    name->setFocus(Qt::OtherFocusReason);
        });
    }
}

bool PatientFormScreen::eventFilter(QObject* watched, QEvent* event) { return QWidget::eventFilter(watched, event); }

// Derives the state of the three buttons from the flags, the photo and the navigator, and changes
// none of them, so it can be called at any time after construction. An empty function takes a
// button's handler away.
void PatientFormScreen::refreshButtons()
{
    ClinicalNavigator* nav = ClinicalNavigator::of(this);
    const bool canPop = nav && nav->canPop(ClinicalNavigator::routeOf(this));
    _cancel->setOnPressed(canPop ? std::function<void()>([this] { closePage(); }) : std::function<void()>());
    _save->setBusy(_saving);
    // Saving waits for media work as well as for a running save; otherwise the record could be
    // written without the photo that is still being prepared.
    _save->setOnPressed(_saving || isPreparingMedia() ? std::function<void()>() : std::function<void()>([this] { save(); }));
    _photoButton->setBusy(_preparingPhoto);
    _photoButton->setLabel(_photo.isEmpty() ? QStringLiteral("Add profile photo") : QStringLiteral("Change profile photo"));
    _photoButton->setOnPressed(_saving || isPreparingMedia() ? std::function<void()>()
                                                             : std::function<void()>([this] { pickAvatar(); }));
}

void PatientFormScreen::setSaving(bool saving)
{
    _saving = saving;
    _progress->setVisible(saving);
    refreshButtons();
}

// Feeds isPreparingMedia(), so document work holds back both the save button and the choice of a
// new photo.
void PatientFormScreen::setPreparingDocuments(bool preparing)
{
    _preparingDocuments = preparing;
    refreshButtons();
}

// The lines are a snapshot of the form's values at this call and do not follow later typing; call
// it again to renew them. _summaryShown is set first because rebuildSummary() reads it.
void PatientFormScreen::showSummary(bool show)
{
    _summaryShown = show;
    rebuildSummary();
    _summary->setVisible(show);
    if (!show)
        return;
    // Once the summary has its place in the page's layout.
    QPointer<PatientFormScreen> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->revealFirstError();
    });
}

void PatientFormScreen::revealFirstError()
{
    // Delivers the pending layout requests now, so that the positions measured below already allow
    // for the summary and the error texts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    ClinicalTextField* first = nullptr;
    QPoint firstAt;
    for (ClinicalTextField* f : _form->findChildren<ClinicalTextField*>()) {
        // isVisibleTo() asks whether the field would show if the page did, so a field that is
        // merely scrolled out of view still counts. One without an editor could not take the
        // focus.
        if (!f->shownError() || !f->isVisibleTo(this) || !f->editor())
            continue;
        const QPoint at = f->mapTo(this, QPoint(0, 0));
        // findChildren() does not sort by position, so the topmost field is picked here and, on
        // equal height, the leftmost. Of two fields at (0, 100) and (300, 100) the first wins.
        if (!first || at.y() < firstAt.y() || (at.y() == firstAt.y() && at.x() < firstAt.x())) {
            first = f;
            firstAt = at;
        }
    }
    if (QScrollArea* scroll = _scaffold->pageScroll()) {
        // The summary is scrolled to first and the field second, so when both do not fit the field
        // is the one left in view. The 24 is the vertical margin.
        scroll->ensureWidgetVisible(_summary, 0, 24);
        if (first)
            scroll->ensureWidgetVisible(first, 0, 24);
    }
    if (first)
        first->editor()->setFocus(Qt::OtherFocusReason);
}

void PatientFormScreen::rebuildSummary()
{
    // A layout does not own the widgets it arranges, so the label and its layout item are deleted
    // separately. takeAt(0) moves the rest up and returns null once the layout is empty.
    while (QLayoutItem* item = _summaryLines->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (!_summaryShown)
        return;
    for (const QString& line : PatientFormRules::summaryLines(_form->values()))
        _summaryLines->addWidget(new ClinicalTextLabel(QStringLiteral("\u2192 ") + line,
                                                       [](const AppTheme& t) { return t.textTheme.bodyMedium; }));
}

// Writes the text unchanged into the read-only number field and the chip, but judges emptiness on
// the trimmed text: a text of blanks leaves the header without a chip.
void PatientFormScreen::setPatientIdText(const QString& text)
{
    _form->field(QStringLiteral("patient_number"))->setText(text);
    _idChip->setLabel(QStringLiteral("Patient ID ") + text);
    const bool shown = !text.trimmed().isEmpty();
    // The header shows the chip only once there is a chart number to show.
    _header->setStatus(shown ? _idChip : nullptr);
    // Stays after setStatus(): Qt hides a widget that is given a new parent, so showing the chip
    // earlier would not last if the header takes it over.
    _idChip->setVisible(shown);
}

void PatientFormScreen::setPhotoBytes(const QByteArray& bytes, bool userChosen)
{
    _photo = bytes;
    // Once true this stays true, so showing stored bytes later with `userChosen` false does not
    // make the page forget that the user picked a photo.
    _photoChosen = _photoChosen || userChosen;
    _photoView->setBytes(bytes);
    refreshButtons();
}

void PatientFormScreen::showSnack(const QString& message, bool isError, int durationMs)
{
    showSnack(message, isError ? ClinicalStatusTone::danger : ClinicalStatusTone::success, durationMs);
}

void PatientFormScreen::showSnack(const QString& message, ClinicalStatusTone tone, int durationMs)
{
    // Background work can finish while the page is hidden; its message is then dropped, not kept
    // for later.
    if (isVisible())
        ClinicalSnackbar::show(this, message, tone, QString(), durationMs);
}

// Without a navigator around the page this does nothing, and the page stays as it is.
void PatientFormScreen::closePage(std::optional<QVariant> result)
{
    if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
        nav->popRouteOf(this, result);
}

void PatientFormScreen::pickAvatar()
{
    if (_saving || isPreparingMedia())
        return;
    ClinicalSheetAction library{QStringLiteral("library"), QStringLiteral("Photo library"),
                                QStringLiteral("Choose an existing photo from this device."), ClinicalIcon::none,
                                ClinicalStatusTone::info};
    // The sheet answers later, when the page may be gone, so the callback holds a guarded pointer
    // that turns null with it.
    QPointer<PatientFormScreen> self(this);
    showClinicalActionSheet(this, QStringLiteral("Choose profile photo"), _texts.photoSheetMessage, {library},
                            [self](std::optional<QVariant> choice) {
                                // No choice means the sheet was dismissed. The value of the choice
                                // is not looked at, since the sheet offers a single action; a
                                // second one would need a test here.
                                if (!self || !choice || !self->_env.pickImage)
                                    return;
                                const QString path = self->_env.pickImage(self);
                                // Checked again because the page can be destroyed while the image
                                // picker is open. An empty path means that no file was picked.
                                if (self && !path.isEmpty())
                                    self->choosePhotoFile(path);
                            });
}

void PatientFormScreen::choosePhotoFile(const QString& path)
{
    // pickAvatar() made the same test before the sheet opened, but a save or document work may
    // have begun since, and this method is public as well.
    if (_saving || isPreparingMedia())
        return;
    // Set before the task starts, so that the save button loses its handler for as long as the
    // photo is being prepared.
    _preparingPhoto = true;
    refreshButtons();
    UiTask::run(this, [path] { return preparePhoto(path); }, [this](UiTask::Outcome<PreparedPhoto> outcome) {
        _preparingPhoto = false;
        // A failure leaves the earlier photo and photoChosenByUser() as they were. The buttons are
        // refreshed by hand here, while on success setPhotoBytes() does it.
        if (!outcome.ok()) {
            showSnack(QStringLiteral("Could not finish preparing the profile photo. Review the photo before saving."), true);
            refreshButtons();
            return;
        }
        if (outcome.value->compressed) {
            setPhotoBytes(*outcome.value->compressed, true);
            showSnack(QStringLiteral("Profile photo optimized"));
        } else {
            setPhotoBytes(outcome.value->raw, true);
        }
    });
}

void PatientFormScreen::onPincodeTyped(const QString& pin)
{
    if (!_env.lookupPincode)
        return;
    // The task gets its own copy of the lookup function, so the work does not reach into the
    // page's members.
    auto lookup = _env.lookupPincode;
    UiTask::run(this, [lookup, pin] { return lookup(pin); }, [this, pin](UiTask::Outcome<std::optional<PincodePlace>> outcome) {
        // Two layers: the task may have failed, or it may have run and found no place. Either way
        // the address stays as typed and no message appears. `pin` goes along so the form can tell
        // whether the answer is still current.
        if (outcome.ok() && *outcome.value)
            _form->applyPincodePlace(pin, **outcome.value);
    });
}
