#pragma once

#include "services/app_event_subscription.h"
#include "services/attachment_recovery/media_recovery_adoption_command.h"

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <memory>
#include <optional>

class ClinicalButton;
class DefaultRegistryLifecycleCoordinator;
class MediaRecoveryPdfPreview;
class QTimer;
class QVBoxLayout;

// "Review attachment recovery": the Drive copies an administrator may adopt for attachments
// whose record has no content hash, one reduced-size preview at a time, and the save of the
// chosen copy as a new current version through the adoption command. It trusts nothing it
// showed earlier: a change of staff user, roster, sensitive caches, registry generation, Drive
// account, transport lease (checked every second) or app visibility closes the review with
// "Review closed. Refresh to check access and continue." and nothing reloads by itself.
class MediaRecoveryReviewScreen : public QWidget {
    Q_OBJECT
public:
    static const QString kTitle;   // "Review attachment recovery"
    static const QString kClosed;  // "Review closed. Refresh to check access and continue."

    MediaRecoveryReviewScreen(std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
                              MediaRecoveryAdoptionCommand::Services services, QWidget* parent = nullptr);
    ~MediaRecoveryReviewScreen() override;

    // What the page shows (for tests and accessibility checks).
    QString message() const { return _message.value_or(QString()); }
    QString cleanupStatus() const { return _cleanupStatus.value_or(QString()); }
    bool isLoading() const { return _loading; }
    bool hasPreviewImage() const { return !_image.isNull(); }
    QSize previewImageSize() const { return _image.size(); }
    std::optional<DriveMediaDescriptorPage> page() const { return _page; }
    // The button of that label now on the page, or null.
    ClinicalButton* button(const QString& label) const;

public Q_SLOTS:
    void applicationStateChanged(Qt::ApplicationState state);

private:
    struct Shared;
    void _load(const std::optional<QString>& afterObjectId = std::nullopt,
               const std::optional<QString>& notice = std::nullopt);
    void _armLease(std::uint64_t token);
    void _invalidate();
    void _clearPreview();
    void _prepare(const DriveMediaDescriptor& candidate);
    void _cancelPreview();
    void _confirm();
    void render();
    void onUiThread(std::function<void()> action);

    std::shared_ptr<DefaultRegistryLifecycleCoordinator> _lifecycle;
    MediaRecoveryAdoptionCommand::Services _services;
    std::shared_ptr<MediaRecoveryAdoptionCommand> _command;
    std::shared_ptr<Shared> _shared;
    int _registryChanges = -1;
    int _userListener = -1;
    int _rosterListener = -1;
    AppEventSubscription _accountChanges;
    QTimer* _leaseTimer = nullptr;
    std::optional<DriveMediaDescriptorPage> _page;
    std::shared_ptr<MediaRecoveryPreview> _preview;
    QImage _image;
    std::shared_ptr<MediaRecoveryPdfPreview> _pdf;
    bool _preparing = false;
    std::optional<QString> _message;
    std::optional<QString> _cleanupStatus;
    bool _loading = false;
    bool _confirming = false;
    QVBoxLayout* _body = nullptr;
};
