/*
 * Lists recovery candidates, decodes one of them into a small preview and has it saved, with the
 * slow steps run by UiTask and their outcomes taken in on the UI thread. _load and _prepare each
 * raise the shared generation and remember it; _confirm remembers the current one. An outcome
 * whose number no longer matches is dropped, which is how _invalidate closes a review without
 * waiting for a running worker. _loading keeps a second step from starting before the first has
 * reported. Methods change the fields, then render builds the page again from them.
 */
#include "screens/attachment_recovery/media_recovery_review_screen.h"

#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/app_event_bus.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/media/media_recovery_image_decoder.h"
#include "services/media/media_recovery_image_rejected.h"
#include "services/media/media_recovery_pdf_preview.h"
#include "services/media/media_recovery_pdf_rejected.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/sensitive_memory_cache_registry.h"
#include "services/transport/clinical_transport_authorization.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

const QString MediaRecoveryReviewScreen::kTitle = QStringLiteral("Review attachment recovery");
const QString MediaRecoveryReviewScreen::kClosed = QStringLiteral("Review closed. Refresh to check access and continue.");

namespace {
const QString kUnavailable = QStringLiteral(
    "Review unavailable. Connect the clinic account and sign in as an active PIN-enabled doctor on an authorized "
    "administrator device, then refresh.");
const QString kSaved = QStringLiteral("Saved as a new current version.");

// The part after the last slash, so "a/b/scan.jpg" gives "scan.jpg"; a path without a slash comes
// back whole.
QString fileNameOf(const QString& relativePath) { return relativePath.section(u'/', -1); }

// Inactive counts as foreground here, so losing the focus to another window does not close the
// review.
bool isForeground(Qt::ApplicationState state)
{
    return state != Qt::ApplicationHidden && state != Qt::ApplicationSuspended;
}

// Why a preparation gave no image; the completion in _prepare picks its message from it. other
// also covers unexpected exceptions and lost access.
enum class PrepareFailure { none, pdf, image, other };

// What the preparing worker hands back. image is meaningful only while failure is none; the worker
// empties it otherwise.
struct Prepared {
    std::shared_ptr<MediaRecoveryPreview> preview;
    QImage image;
    PrepareFailure failure = PrepareFailure::none;
};

// One page of candidates with the authorization token it was read under. An empty retained means
// the count could not be had, which the page words differently from zero.
struct Loaded {
    DriveMediaDescriptorPage page;
    std::optional<int> retained;
    std::uint64_t token = 0;
};
}  // namespace

// What the workers read of the screen: whether it is still shown, the generation and the
// foreground flag.
struct MediaRecoveryReviewScreen::Shared {
    // Atomic because the preparing worker reads these while the UI thread writes them. The worker
    // holds the struct by shared_ptr, so it can still read shown after the screen is destroyed.
    std::atomic<bool> shown{true};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> foreground{true};
};

// Subscribes to the changes that close the review before the first _load, so a change during that
// load is not missed.
MediaRecoveryReviewScreen::MediaRecoveryReviewScreen(std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
                                                     MediaRecoveryAdoptionCommand::Services services, QWidget* parent)
    : QWidget(parent), _lifecycle(std::move(lifecycle)), _services(std::move(services)), _shared(std::make_shared<Shared>())
{
    setObjectName(QStringLiteral("media-recovery-review-screen"));
    // Without an application object there are no state changes to follow, so the screen counts as
    // being in the foreground.
    _shared->foreground = !qApp || isForeground(QGuiApplication::applicationState());
    _command = std::make_shared<MediaRecoveryAdoptionCommand>(_lifecycle, _services);
    if (qApp)
        connect(qApp, &QGuiApplication::applicationStateChanged, this, &MediaRecoveryReviewScreen::applicationStateChanged);
    if (_services.users) {
        // These callbacks go through onUiThread, since _invalidate touches widgets and a timer and
        // must run on the screen's thread.
        _userListener = _services.users->onCurrentUserChanged([this] { onUiThread([this] { _invalidate(); }); });
        _rosterListener = _services.users->onRosterChanged([this] { onUiThread([this] { _invalidate(); }); });
    }
    SensitiveMemoryCacheRegistry::registerClearer(this, [this] { onUiThread([this] { _invalidate(); }); });
    if (_lifecycle)
        _registryChanges = _lifecycle->subscribeGenerationChanges(
            [this](const RegistryGenerationChange&) { onUiThread([this] { _invalidate(); }); });
    if (AppEventBus* bus = _services.bus)
        _accountChanges = bus->onAny({QStringLiteral("cloud_sync_change"), QStringLiteral("drive_account_changed")},
                                     [this](const AppEvent&) { _invalidate(); }, this);

    auto* content = new QWidget;
    _body = new QVBoxLayout(content);
    _body->setContentsMargins(0, 0, 0, 0);
    _body->setSpacing(12);
    ShellWidgets::settingsPage(this, content, kTitle);
    // Drawn once before loading, because _load returns without rendering when the app is in the
    // background.
    render();
    _load();
}

MediaRecoveryReviewScreen::~MediaRecoveryReviewScreen()
{
    // These two change first, so a preparing worker sees that its work is outdated while the rest
    // is torn down. The listeners go before the preview and the command, since they lead to
    // _invalidate, which uses both.
    _shared->shown = false;
    ++_shared->generation;
    if (_services.users) {
        _services.users->removeCurrentUserListener(_userListener);
        _services.users->removeRosterListener(_rosterListener);
    }
    SensitiveMemoryCacheRegistry::unregisterClearer(this);
    // -1 means that no subscription was made, as when there is no lifecycle.
    if (_lifecycle && _registryChanges >= 0)
        _lifecycle->unsubscribe(_registryChanges);
    if (_leaseTimer)
        _leaseTimer->stop();
    _accountChanges.cancel();
    _clearPreview();
    _command->dispose();
}

// The action is queued even when called on the UI thread, so a listener does not change the page
// in the middle of the call that notified it. The QPointer is tested when the action runs, by
// which time the screen may be gone.
void MediaRecoveryReviewScreen::onUiThread(std::function<void()> action)
{
    QPointer<MediaRecoveryReviewScreen> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, action = std::move(action)] {
            if (self)
                action();
        },
        Qt::QueuedConnection);
}

// Going to the background closes the review at once, and only Active lifts the flag again.
// Inactive matches neither branch: after Suspended and then Inactive the screen still counts as
// background. Coming back only redraws the page, which enables Refresh; the user has to press it.
void MediaRecoveryReviewScreen::applicationStateChanged(Qt::ApplicationState state)
{
    if (!isForeground(state)) {
        _shared->foreground = false;
        _invalidate();
    } else if (state == Qt::ApplicationActive) {
        _shared->foreground = true;
        render();
    }
}

// Reads one page of candidates, the first when afterObjectId is empty. notice is a message to keep
// on the page during and after loading, such as the one _confirm passes after a save.
void MediaRecoveryReviewScreen::_load(const std::optional<QString>& afterObjectId, const std::optional<QString>& notice)
{
    if (_loading || !_shared->foreground)
        return;
    // From here an earlier outcome is outdated, and _invalidate can outdate this one by raising
    // the number again.
    const std::uint64_t generation = ++_shared->generation;
    _clearPreview();
    if (_leaseTimer)
        _leaseTimer->stop();
    _loading = true;
    _page.reset();
    _message = notice;
    _cleanupStatus.reset();
    render();
    UiTask::run(
        this,
        [command = _command, authorization = _services.authorization, afterObjectId] {
            Loaded loaded;
            // The token is taken before both reads and checked after them, so a page read across a
            // change of authorization ends in an exception and is not shown.
            loaded.token = authorization->requireCurrent();
            loaded.page = command->candidatePage(afterObjectId);
            loaded.retained = command->retainedStagingCount();
            authorization->ensureCurrent(loaded.token);
            return loaded;
        },
        [this, generation, notice](UiTask::Outcome<Loaded> outcome) {
            // A result outdated by _invalidate is dropped without a message, because _invalidate
            // has already set its own.
            if (outcome.ok() && _shared->generation == generation && _shared->foreground) {
                _page = outcome.value->page;
                const std::optional<int> count = outcome.value->retained;
                if (!count)
                    _cleanupStatus = QStringLiteral("Recovery cleanup status unavailable. Refresh to retry.");
                else if (*count == 0)
                    _cleanupStatus = QStringLiteral("No pending recovery cleanup items.");
                else
                    _cleanupStatus = QString::number(*count) + QStringLiteral(" recovery cleanup ")
                                     + (*count == 1 ? QStringLiteral("item retained") : QStringLiteral("items retained"))
                                     + QStringLiteral(" on this device. Refresh retries safe cleanup. Conflicting items "
                                                      "are kept; do not delete clinic files manually.");
                // Only a page that is accepted gets a lease, with the token it was read under.
                _armLease(outcome.value->token);
            } else if (!outcome.ok() && _shared->generation == generation) {
                // A notice stays in front of the failure: when the reload after a save fails, the
                // message reads "Saved as a new current version." with the unavailable text on the
                // next line.
                _message = (notice ? *notice + u'\n' : QString()) + kUnavailable;
            }
            // Cleared for dropped outcomes too; otherwise Refresh would stay disabled after an
            // _invalidate during loading.
            _loading = false;
            render();
        });
}

// Checks the token on every tick until _load or _invalidate stops the timer. _prepare leaves it
// running, so the lease of the list also covers the preview and the save made from it.
void MediaRecoveryReviewScreen::_armLease(std::uint64_t token)
{
    if (!_leaseTimer) {
        _leaseTimer = new QTimer(this);
        _leaseTimer->setInterval(std::chrono::milliseconds(1000));
    }
    _leaseTimer->stop();
    // The earlier connection holds the earlier token; left in place, it would close the review as
    // soon as that token stopped being current.
    _leaseTimer->disconnect();
    connect(_leaseTimer, &QTimer::timeout, this, [this, token] {
        try {
            // A lost authorization shows itself as an exception, and whatever is thrown closes the
            // review.
            _services.authorization->ensureCurrent(token);
        } catch (...) {
            _invalidate();
        }
    });
    _leaseTimer->start();
}

// Closes the review without waiting. Raising the generation outdates the running worker's outcome,
// and the command is cancelled as well. _loading stays as it is, because the worker's completion
// clears it.
void MediaRecoveryReviewScreen::_invalidate()
{
    ++_shared->generation;
    if (_leaseTimer)
        _leaseTimer->stop();
    _clearPreview();
    _command->cancel();
    _page.reset();
    _cleanupStatus.reset();
    if (_shared->shown) {
        _message = kClosed;
        render();
    }
}

// Drops the preview and its decoded image but leaves the message and the command alone, so the
// callers choose what to report and whether to cancel.
void MediaRecoveryReviewScreen::_clearPreview()
{
    _preview.reset();
    if (_pdf) {
        _pdf->close();
        _pdf.reset();
    }
    _image = QImage();
}

// Checks and decodes one candidate on a worker. The list is dropped before the work starts, so
// coming back to it takes a refresh.
void MediaRecoveryReviewScreen::_prepare(const DriveMediaDescriptor& candidate)
{
    if (_loading || !_shared->foreground)
        return;
    const std::uint64_t generation = ++_shared->generation;
    _clearPreview();
    _loading = true;
    _preparing = true;
    _page.reset();
    _message.reset();
    _cleanupStatus.reset();
    // This retires the button whose handler owns candidate. Its deletion waits for the event loop,
    // so the reference is still valid when the worker copies it below.
    render();
    const std::shared_ptr<Shared> shared = _shared;
    UiTask::run(
        this,
        [command = _command, shared, generation, candidate] {
            Prepared prepared;
            try {
                prepared.preview = command->prepare(candidate);
            } catch (...) {
                prepared.failure = PrepareFailure::other;
                return prepared;
            }
            const std::shared_ptr<MediaRecoveryPreview> preview = prepared.preview;
            // Asked here before decoding and handed to the preview code as a callback. It uses
            // shared state and the command, not the screen, which may be gone by then.
            const auto current = [shared, generation, command, preview] {
                return shared->shown && shared->generation == generation && shared->foreground
                       && command->isCurrentPreview(preview);
            };
            // Access may have been lost while prepare ran; nothing is decoded then.
            if (!current()) {
                command->cancel();
                prepared.failure = PrepareFailure::other;
                return prepared;
            }
            // Either the name or the first five bytes make it a PDF: "scan.PDF" counts by its
            // name, and a "photo.jpg" beginning with %PDF- counts by its content and does not
            // reach the image decoder.
            bool pdf = candidate.relativePath.section(u'/', -1).toLower().endsWith(QLatin1String(".pdf"));
            preview->withBytes([&](QByteArrayView bytes) { pdf = pdf || (bytes.size() >= 5 && bytes.startsWith("%PDF-")); });
            try {
                if (pdf) {
                    MediaRecoveryPdfPreview client(current);
                    bool opened = false;
                    preview->withBytes([&](QByteArrayView bytes) {
                        opened = true;
                        client.open(bytes);
                    });
                    client.close();
                    prepared.failure = opened ? PrepareFailure::pdf : PrepareFailure::other;
                } else {
                    // Stays false if withBytes does not run the callback, which must not pass for
                    // a successful decode.
                    bool decoded = false;
                    preview->withBytes([&](QByteArrayView bytes) {
                        prepared.image = MediaRecoveryImageDecoder::decodeMediaRecoveryImage(bytes, current);
                        decoded = true;
                    });
                    if (!decoded)
                        prepared.failure = PrepareFailure::other;
                }
            } catch (const MediaRecoveryPdfRejected&) {
                prepared.failure = PrepareFailure::pdf;
            } catch (const MediaRecoveryImageRejected&) {
                prepared.failure = PrepareFailure::image;
            } catch (...) {
                prepared.failure = PrepareFailure::other;
            }
            if (prepared.failure != PrepareFailure::none)
                prepared.image = QImage();
            return prepared;
        },
        [this, generation](UiTask::Outcome<Prepared> outcome) {
            Prepared prepared = outcome.ok() ? std::move(*outcome.value) : Prepared{nullptr, QImage(), PrepareFailure::other};
            const bool current = _shared->generation == generation && _shared->foreground;
            // Tested again on the UI thread, as the generation, the foreground flag or the preview
            // may have changed after the worker's last check.
            if (prepared.failure == PrepareFailure::none && current && _command->isCurrentPreview(prepared.preview)) {
                _preview = prepared.preview;
                _image = std::move(prepared.image);
                QPointer<MediaRecoveryReviewScreen> self(this);
                const std::shared_ptr<MediaRecoveryPreview> preview = _preview;
                _preview->onInvalidated([self, preview] {
                    QMetaObject::invokeMethod(
                        self,
                        [self, preview] {
                            // By the time this runs another preview may be shown; only the one it
                            // was registered for may act.
                            if (!self || self->_preview != preview)
                                return;
                            // During a save the generation must stay, or _confirm would drop the
                            // result and the user would not learn whether the record was saved. So
                            // only the preview goes; at other times the whole review closes.
                            if (self->_confirming) {
                                self->_clearPreview();
                                self->render();
                            } else {
                                self->_invalidate();
                            }
                        },
                        Qt::QueuedConnection);
                });
            } else {
                _clearPreview();
                _command->cancel();
                // With a newer generation _invalidate has already put its closing text there, and
                // that text stays.
                if (_shared->generation == generation) {
                    if (prepared.failure == PrepareFailure::pdf)
                        _message = QStringLiteral("PDF preview unavailable. This device or document may not be supported, "
                                                  "or access may have changed. Nothing was adopted. Refresh to retry.");
                    else if (prepared.failure == PrepareFailure::image)
                        _message = QStringLiteral("This candidate cannot be safely previewed (unsupported, animated, "
                                                  "damaged or too large). Nothing was adopted.");
                    else
                        _message = QStringLiteral(
                            "Candidate unavailable or access changed. Nothing was adopted. Refresh before trying again.");
                }
            }
            _loading = false;
            _preparing = false;
            render();
        });
}

// _invalidate sets the closing text, so the message is replaced after it and the page is drawn a
// second time.
void MediaRecoveryReviewScreen::_cancelPreview()
{
    _invalidate();
    _message = QStringLiteral("Preview cancelled. No recovery save was requested.");
    render();
}

// Saves the previewed copy. The conditions are tested again here although the button was enabled,
// because the preview can lapse after the page was drawn.
void MediaRecoveryReviewScreen::_confirm()
{
    if (_loading || !_shared->foreground || _image.isNull() || !_preview || !_command->isCurrentPreview(_preview))
        return;
    // Read, not raised: a save belongs to the review already open, so whatever closes that review
    // also outdates this outcome.
    const std::uint64_t generation = _shared->generation;
    _loading = true;
    _confirming = true;
    render();
    UiTask::run(
        this, [command = _command, preview = _preview] { return command->confirm(preview); },
        [this, generation](UiTask::Outcome<MediaRecoveryConfirmation> outcome) {
            // Must be cleared before the _load below, which returns at once while _loading is set.
            _loading = false;
            _confirming = false;
            const MediaRecoveryConfirmation result = outcome.ok() ? *outcome.value : MediaRecoveryConfirmation::notStarted;
            if (_shared->generation == generation && _shared->foreground) {
                _clearPreview();
                if (result == MediaRecoveryConfirmation::saved) {
                    _load(std::nullopt, kSaved);
                    return;
                }
                // unconfirmed is kept apart from a save that did not start, since repeating it
                // blindly could store the copy a second time.
                _message = result == MediaRecoveryConfirmation::unconfirmed
                               ? QStringLiteral("Save was not confirmed. The record may already have been saved. Refresh "
                                                "and review the record before retrying.")
                               : QStringLiteral("This save attempt did not start. Access may have changed or preparation "
                                                "could not finish. Refresh before trying again.");
            }
            render();
        });
}

// The label is the key: the first live button with exactly this text is returned. Retired ones are
// skipped because replaced buttons can still be found until the event loop deletes them.
ClinicalButton* MediaRecoveryReviewScreen::button(const QString& label) const
{
    for (ClinicalButton* b : findChildren<ClinicalButton*>())
        if (b->label() == label && !b->property("retired").toBool())
            return b;
    return nullptr;
}

// Callers set the fields first and call this last. Notices come at the top, then the preview or
// the list, and Refresh is present in every state, though not always enabled.
void MediaRecoveryReviewScreen::render()
{
    // The body is built again from the state; the old widgets go with the next event loop turn.
    while (QLayoutItem* item = _body->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // findChildren does not include w itself, so a button placed directly in the body is
            // marked separately below.
            for (ClinicalButton* b : w->findChildren<ClinicalButton*>())
                b->setProperty("retired", true);
            if (auto* b = qobject_cast<ClinicalButton*>(w))
                b->setProperty("retired", true);
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const bool foreground = _shared->foreground;
    const auto add = [this](QWidget* w) { _body->addWidget(w); };
    const auto secondary = [](const QString& label, std::function<void()> action, bool enabled) {
        auto* b = new ClinicalButton(label, ClinicalButtonVariant::secondary, std::move(action));
        b->setEnabled(enabled);
        return b;
    };

    auto* warning = new ClinicalCard(ShellWidgets::text(QStringLiteral("Latest version cannot be verified"),
                                                        ShellWidgets::Role::body));
    warning->setTone(ClinicalCardTone::warning);
    add(warning);
    add(ShellWidgets::text(QStringLiteral("Inspect one candidate before saving it as a new current version. Upload order "
                                          "does not establish clinical freshness. Originals are kept."),
                           ShellWidgets::Role::muted));
    if (_message) {
        ClinicalTextLabel* message = ShellWidgets::text(*_message, ShellWidgets::Role::body);
        message->setObjectName(QStringLiteral("media-recovery-message"));
        add(message);
    }
    if (_cleanupStatus)
        add(ShellWidgets::text(*_cleanupStatus, ShellWidgets::Role::small));
    if (_loading)
        add(ShellWidgets::text(_confirming ? QStringLiteral("Confirming recovery save\u2026")
                                           : QStringLiteral("Checking recovery\u2026"),
                               ShellWidgets::Role::small));
    if (foreground && _preview && !_image.isNull()) {
        const MediaRecoveryOwner& owner = _preview->owner();
        QList<QWidget*> rows;
        rows.append(ShellWidgets::text(QStringLiteral("Patient ") + owner.patientId + QStringLiteral(" \u00b7 ")
                                           + (owner.ownerType == QLatin1String("patient") ? QStringLiteral("Patient photo")
                                                                                          : QStringLiteral("Document")),
                                       ShellWidgets::Role::body));
        rows.append(ShellWidgets::text(fileNameOf(_preview->candidate().relativePath), ShellWidgets::Role::small));
        auto* image = new QLabel;
        image->setObjectName(QStringLiteral("media-recovery-preview-image"));
        const QSize box(480, 360);  // 4:3
        image->setFixedSize(box);
        image->setAlignment(Qt::AlignCenter);
        // Fits the image into 480 by 360 without distortion: 1200 by 1200 becomes 360 by 360, and
        // 960 by 360 becomes 480 by 180. The label keeps its fixed size, so the rest is empty
        // margin.
        image->setPixmap(QPixmap::fromImage(_image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        image->setAccessibleName(QStringLiteral("Selected recovery candidate, reduced-size preview"));
        rows.append(image);
        rows.append(ShellWidgets::text(QStringLiteral("Reduced-size preview. If you cannot verify the attachment from this "
                                                      "view, cancel; do not save an uncertain selection."),
                                       ShellWidgets::Role::muted));
        auto* save = new ClinicalButton(QStringLiteral("Save as new current version"), ClinicalButtonVariant::primary,
                                        [this] { _confirm(); });
        // Disabled while the save runs, so a second press cannot start another.
        save->setEnabled(!_loading);
        rows.append(ShellWidgets::row({save}));
        add(new ClinicalCard(ShellWidgets::column(rows, 8)));
    }
    // Offered during preparation too, as a way out of a slow check. While a save runs it is
    // disabled, since _cancelPreview states that no save was requested.
    if (foreground && (_preview || _preparing))
        add(ShellWidgets::row({secondary(QStringLiteral("Cancel preview"), [this] { _cancelPreview(); }, !_confirming)}));
    if (foreground && _page) {
        const qsizetype n = _page->descriptors.size();
        add(ShellWidgets::text(n == 0 ? QStringLiteral("No reviewable candidates on this page.")
                                      : QString::number(n) + QStringLiteral(" reviewable candidates on this page."),
                               ShellWidgets::Role::body));
        add(ShellWidgets::text(QStringLiteral("This local index is not a complete inventory of remote files."),
                               ShellWidgets::Role::muted));
        for (qsizetype i = 0; i < n; ++i) {
            // The handler keeps its own copy, because _prepare drops _page. The number in the
            // label is the place on this page counted from 1, which keeps the labels distinct for
            // button().
            const DriveMediaDescriptor d = _page->descriptors[i];
            auto* card = new ClinicalCard(ShellWidgets::column(
                {ShellWidgets::text(fileNameOf(d.relativePath), ShellWidgets::Role::body),
                 ShellWidgets::text(QStringLiteral("Saved path: ") + d.relativePath, ShellWidgets::Role::small),
                 ShellWidgets::row({secondary(QStringLiteral("Preview candidate ") + QString::number(i + 1),
                                              [this, d] { _prepare(d); }, !_loading)})},
                8));
            card->setTone(ClinicalCardTone::neutral);
            add(card);
        }
        if (_page->nextCursor) {
            // Copied as well, since _load resets _page.
            const QString cursor = *_page->nextCursor;
            add(ShellWidgets::row(
                {secondary(QStringLiteral("Next candidate page"), [this, cursor] { _load(cursor); }, !_loading)}));
        }
    }
    // Without a cursor _load starts from the first page again; this is also the way back after a
    // closed review or a cancelled preview.
    add(ShellWidgets::row(
        {secondary(QStringLiteral("Refresh recovery list"), [this] { _load(); }, !_loading && foreground)}));
    // The stretch is a layout item without a widget, which is why the clearing loop above tests
    // widget().
    _body->addStretch(1);
    _body->parentWidget()->updateGeometry();
}
