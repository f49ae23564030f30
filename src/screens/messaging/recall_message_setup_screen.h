#pragma once

#include "screens/messaging/message_setup_image.h"
#include "screens/messaging/messaging_screens_environment.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class ClinicalPageHeader;
class ClinicalTextField;
class QVBoxLayout;

// "Recall message setup" ("/recall-message-setup"): the clinic's own short recall message and an
// optional campaign image, kept in the device-local settings "recall_message" and
// "recall_profile_photo", shared with a booking link to the clinic's WhatsApp chat. Without a
// stored image the doctor's photo is the campaign image. Viewing shows "Edit setup" and "Share
// preview"; editing "Save setup", "Cancel" and "Choose image". A picked image stays apart from
// the saved one until "Save setup".
class RecallMessageSetupScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // The image chooser (UI thread): a file, or empty when cancelled. Default: QFileDialog.
        std::function<QString(QWidget* parent)> pickImage;
        // This desktop's share sheet: false when nothing could be shared. Default: the text to the
        // clipboard (the environment's copyText) and the image, when given, saved where the user
        // chooses.
        std::function<bool(QWidget* parent, const QString& text, const QString& subject, const QString& imagePath)> share;
    };

    explicit RecallMessageSetupScreen(MessagingScreensEnvironment env, Options options = {}, QWidget* parent = nullptr);
    ~RecallMessageSetupScreen() override;

    // The shared text: the message, a blank line, "Book an appointment:" and the link.
    static QString shareText(const QString& message, const QString& bookingLink);

    void load();
    void startEditing();
    void showImageActions();
    void pickImage();
    void removeImage();
    void save();
    void cancelEdit();
    void sharePreview();

    bool isLoading() const { return _loading; }
    bool loadFailed() const { return _failed; }
    bool isSaving() const { return _saving; }
    bool isEditing() const { return _editing; }
    std::optional<QString> imagePath() const { return _image; }
    std::optional<QString> savedImagePath() const { return _savedImage; }
    QString savedMessage() const { return _savedMessage; }
    std::optional<QString> statusText() const { return _status; }
    ClinicalStatusTone statusTone() const { return _tone; }
    ClinicalTextField* messageField() const { return _field; }
    QString previewText() const { return _preview; }

Q_SIGNALS:
    // After the load, each pick, save and share has ended (tests wait on it).
    void settled();

private:
    void rebuild();
    void setStatus(const QString& text, ClinicalStatusTone tone);
    QWidget* imageCard();
    QWidget* messageCard();

    MessagingScreensEnvironment _env;
    Options _options;
    MessageSetupImage _files;
    ClinicalPageHeader* _header = nullptr;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
    QPointer<QWidget> _chip;
    ClinicalTextField* _field = nullptr;
    QString _draft;
    QString _preview;
    bool _loading = true;
    bool _failed = false;
    bool _saving = false;
    bool _editing = false;
    std::optional<QString> _image;
    std::optional<QString> _savedImage;
    QString _savedMessage;
    std::optional<QString> _status;
    ClinicalStatusTone _tone = ClinicalStatusTone::neutral;
};
