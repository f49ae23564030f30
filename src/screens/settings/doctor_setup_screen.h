#pragma once

#include "models/doctor_profile.h"
#include "screens/settings/settings_environment.h"

#include <QHash>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class ClinicalPageHeader;
class ClinicalScaffold;
class ClinicalTextField;
class QVBoxLayout;

// The doctor and clinic profile ("/doctor-setup"): the shared setting "doctor_profile" that
// prescriptions, bills, certificates and patient messages draw on. Administrator devices only,
// checked at load, after every administrator change and by the store at save. A complete
// profile opens in view mode with "Share profile"; an incomplete one opens in edit mode.
class DoctorSetupScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        SettingsEnvironment environment;
        // The file chooser of the photo (UI thread): an image file, or empty when cancelled.
        std::function<QString(QWidget* parent)> pickImage;
        // The file chooser of the doctor's signature picture (UI thread): empty when cancelled.
        std::function<QString(QWidget* parent)> pickSignature;
        // Sharing on this desktop: the profile text to the clipboard, the photo through a save
        // dialog (empty: not saved). Defaults: QClipboard and QFileDialog.
        std::function<bool(const QString& text)> copyText;
        std::function<QString(QWidget* parent, const QString& suggestedName)> choosePhotoDestination;
        // Closes the screen (back).
        std::function<void()> close;
    };

    // One field of the form.
    struct FieldRule {
        DoctorProfile::Field field;
        const char* editLabel;
        const char* section;
        enum class Check { none, required, phoneRequired, phoneOptional, fee } check;
        const char* viewLabel;  // null: not shown in view mode
        enum class Kind { line, twoLines, threeLines, phone, number, url } kind;
    };
    static const QList<FieldRule>& fields();

    // Copies the picked image into "<root>/doctor_profile/doctor_photo_<UTC ISO, ':' as '-'>.jpg",
    // scaled to fit 800 by 800 and written as JPEG at quality 85; answers the copy's path.
    // Throws on failure.
    static QString storePhoto(const QString& source, const QString& dataRoot, Instant now);
    // "₹" and the trimmed fee, or "₹500 (default)" when empty.
    static QString formatFee(const QString& fee);

    explicit DoctorSetupScreen(Options options, QWidget* parent = nullptr);
    ~DoctorSetupScreen() override;

    bool isLoading() const { return _loading; }
    bool hasAdminAccess() const { return _adminAccess; }
    bool isEditing() const { return _editing; }
    bool isSaving() const { return _saving; }
    std::optional<QString> photoPath() const { return _photoPath; }
    // The doctor's signature as filed (none when none is, or before the page has loaded).
    const std::optional<QImage>& signature() const { return _signature; }
    bool isFilingSignature() const { return _signatureBusy; }
    ClinicalTextField* fieldFor(DoctorProfile::Field field) const { return _fields.value(int(field)); }

    void loadProfile();
    void refreshAdminAccess();
    void enterEditMode();
    void cancelEdit();
    void saveProfile();
    void showImagePicker();
    void pickImage();
    void removePhoto();
    // Files the picture the doctor chooses as their signature; gives the filed one up.
    void pickSignature();
    void removeSignature();
    void confirmShare();
    void shareProfile(const DoctorProfile& profile);
    DoctorProfile profileFromForm() const;

Q_SIGNALS:
    void loadFinished();
    void saveFinished(bool ok);
    void signatureFinished(bool ok);

private:
    void rebuild();
    QWidget* buildViewMode(const DoctorProfile& profile);
    QWidget* buildEditMode(const DoctorProfile& profile);
    QWidget* mediaSection(bool editing);
    QWidget* signatureCard();
    void populateControllers(const DoctorProfile& profile);
    void status(const QString& text, int tone);

    Options _options;
    ClinicalScaffold* _scaffold;
    ClinicalPageHeader* _header;
    QVBoxLayout* _bodyLayout;
    QPointer<QWidget> _content;
    QHash<int, QString> _values;
    QHash<int, ClinicalTextField*> _fields;
    bool _loading = true;
    bool _adminAccess = false;
    int _loadGeneration = 0;
    bool _saving = false;
    bool _editing = false;
    std::optional<QString> _photoPath;
    std::optional<DoctorProfile> _loadedProfile;
    std::optional<QImage> _signature;
    bool _signatureBusy = false;
    int _adminSubscription = 0;
};
