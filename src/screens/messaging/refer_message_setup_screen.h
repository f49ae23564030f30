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

// "Referral message setup" ("/refer-setup"): the English and Hindi texts with which the clinic
// asks trusted patients to refer friends and family, saved as the shared templates
// "template_referral_en" and "template_referral_hi" that the referral campaign and the messaging
// hub use, and an optional referral image in the device-local setting "refer_profile_photo"
// (the doctor's photo while none is stored). A picked image stays apart from the saved one
// until "Save setup"; leaving the page discards unsaved edits.
class ReferMessageSetupScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // The image chooser (UI thread): a file, or empty when cancelled. Default: QFileDialog.
        std::function<QString(QWidget* parent)> pickImage;
    };

    static const QString kDefaultEnglish;
    static const QString kDefaultHindi;

    explicit ReferMessageSetupScreen(MessagingScreensEnvironment env, Options options = {}, QWidget* parent = nullptr);
    ~ReferMessageSetupScreen() override;

    void load();
    void showImageActions();
    void pickImage();
    void removeImage();
    void setPreviewLanguage(const QString& language);
    void save();

    bool isLoading() const { return _loading; }
    bool loadFailed() const { return _failed; }
    bool isSaving() const { return _saving; }
    std::optional<QString> imagePath() const { return _image; }
    std::optional<QString> statusText() const { return _status; }
    ClinicalStatusTone statusTone() const { return _tone; }
    ClinicalTextField* englishField() const { return _englishField; }
    ClinicalTextField* hindiField() const { return _hindiField; }
    QString previewLanguage() const { return _language; }
    QString previewText() const { return _preview; }

Q_SIGNALS:
    // After the load, each pick and each save has ended (tests wait on it).
    void settled();

private:
    void rebuild();
    void captureDrafts();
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
    ClinicalTextField* _englishField = nullptr;
    ClinicalTextField* _hindiField = nullptr;
    QString _english;
    QString _hindi;
    QString _language = QStringLiteral("en");
    QString _preview;
    bool _loading = true;
    bool _failed = false;
    bool _saving = false;
    std::optional<QString> _image;
    std::optional<QString> _status;
    ClinicalStatusTone _tone = ClinicalStatusTone::neutral;
};
