#pragma once

#include "screens/patients/patient_form_sections.h"
#include "screens/patients/patient_screens_environment.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QByteArray>
#include <QWidget>
#include <optional>

class ClinicalButton;
class ClinicalCard;
class ClinicalPageHeader;
class ClinicalProgress;
class ClinicalScaffold;
class ClinicalStatusChip;
class ClinicalTextLabel;
class QVBoxLayout;

// A round picture of the given radius: the photo's bytes cropped to a circle, or a person
// icon while there is none (or the bytes are no image).
class ProfilePhotoView : public QWidget {
    Q_OBJECT
public:
    explicit ProfilePhotoView(int radius, QWidget* parent = nullptr);
    void setBytes(const QByteArray& bytes);
    bool showsImage() const { return !_image.isNull(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int _radius;
    QImage _image;
};

// What the registration and edit pages share: the page frame (header, "Cancel" and the save
// action), the saving progress, the validation summary, the form sections, the profile photo
// block with its picker, the pincode fill and the snackbar. Subclasses give the texts and the
// save.
class PatientFormScreen : public QWidget {
    Q_OBJECT
public:
    struct Texts {
        QString title;
        QString subtitle;
        QString saveLabel;
        QString savingTitle;
        QString savingDetail;
        QString photoSheetMessage;
        QString mediaSubtitle;
    };

    PatientFormSections* form() const { return _form; }
    ClinicalButton* saveButton() const { return _save; }
    ClinicalButton* cancelButton() const { return _cancel; }
    ClinicalButton* photoButton() const { return _photoButton; }
    ClinicalCard* validationSummary() const { return _summary; }
    ClinicalStatusChip* patientIdChip() const { return _idChip; }
    ProfilePhotoView* photoView() const { return _photoView; }
    QByteArray photoBytes() const { return _photo; }
    bool isSaving() const { return _saving; }
    bool isPreparingMedia() const { return _preparingPhoto || _preparingDocuments; }

    // The photo chosen from a file: shown at once, then replaced by its compressed form.
    void choosePhotoFile(const QString& path);
    // Starts the save (the save button and Ctrl+Enter).
    virtual void save() = 0;

protected:
    PatientFormScreen(PatientFormSections::Mode mode, Texts texts, PatientScreensEnvironment env, QWidget* parent);

    // The media card's extra block (documents), below the photo block; null for none.
    void setMediaExtra(QWidget* extra);
    void setSaving(bool saving);
    void setPreparingDocuments(bool preparing);
    void showSummary(bool show);
    void refreshButtons();
    void setPatientIdText(const QString& text);
    void setPhotoBytes(const QByteArray& bytes, bool userChosen);
    bool photoChosenByUser() const { return _photoChosen; }
    void showSnack(const QString& message, bool isError = false, int durationMs = 4000);
    void showSnack(const QString& message, ClinicalStatusTone tone, int durationMs = 4000);
    // Closes the page with the result (none for a cancel).
    void closePage(std::optional<QVariant> result = std::nullopt);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

    PatientScreensEnvironment _env;

private:
    void pickAvatar();
    void onPincodeTyped(const QString& pin);
    void rebuildSummary();
    // Brings the summary and the first field in error (in reading order) into view and gives
    // that field the keyboard focus.
    void revealFirstError();

    Texts _texts;
    PatientFormSections* _form;
    ClinicalScaffold* _scaffold = nullptr;
    ClinicalPageHeader* _header = nullptr;
    ClinicalStatusChip* _idChip = nullptr;
    ClinicalButton* _save = nullptr;
    ClinicalButton* _cancel = nullptr;
    ClinicalProgress* _progress = nullptr;
    ClinicalCard* _summary = nullptr;
    QVBoxLayout* _summaryLines = nullptr;
    QVBoxLayout* _mediaLayout = nullptr;
    ProfilePhotoView* _photoView = nullptr;
    ClinicalButton* _photoButton = nullptr;
    QByteArray _photo;
    bool _photoChosen = false;
    bool _saving = false;
    bool _focusedOnce = false;
    bool _preparingPhoto = false;
    bool _preparingDocuments = false;
    bool _summaryShown = false;
};
