/*
 * Builds a static page from a title and a message chosen by platform and by the reason the device
 * gave. Both texts first ask whether the platform is security capable at all. If it is, the
 * wording of the reason decides between a missing screen lock and a missing security profile, and
 * that choice selects both the explanation and the remedy.
 */
#include "screens/unsupported_clinical_platform_screen.h"

#include "screens/startup_state_page.h"
#include "widgets/clinical/clinical_scaffold.h"

#include <QVBoxLayout>

namespace {

// Looks for two words in the reason, ignoring case: "No Biometric enrolled" counts as a screen
// lock problem. No reason counts as none.
bool needsScreenLock(const std::optional<QString>& reason)
{
    if (!reason)
        return false;
    const QString lower = reason->toLower();
    return lower.contains(QLatin1String("biometric")) || lower.contains(QLatin1String("credential"));
}

// Windows gets the sign-in steps in both cases, with one more sentence when the lock is not the
// cause. Elsewhere there are steps for a missing lock and otherwise no remedy, so message() leaves
// that paragraph out.
std::optional<QString> remedy(ClinicalRuntimePlatform platform, bool screenLock)
{
    const bool windows = platform == ClinicalRuntimePlatform::windows;
    const QString hello = QStringLiteral(
        "Set up Windows Hello on this PC — open Settings > Accounts > Sign-in options and add a PIN or fingerprint, then "
        "reopen Halvyra.");
    if (screenLock) {
        if (windows)
            return hello;
        return QStringLiteral(
            "Add a screen lock on this phone — open Settings > Security > Screen lock and set a PIN, pattern, password or "
            "fingerprint (a fingerprint alone is not enough; the PIN or pattern behind it is what counts), then reopen "
            "Halvyra.");
    }
    if (windows)
        return hello + QStringLiteral(" Patient records stay locked to this device, which is why a device sign-in is required.");
    return std::nullopt;
}

}  // namespace

UnsupportedClinicalPlatformScreen::UnsupportedClinicalPlatformScreen(ClinicalRuntimePlatform platform,
                                                                     std::optional<QString> reason, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("unsupported-clinical-platform-screen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(StartupStatePage::build(title(platform), message(platform, reason), ClinicalIcon::warningAmber, this));
}

QString UnsupportedClinicalPlatformScreen::title(ClinicalRuntimePlatform platform)
{
    return ClinicalRuntimePlatforms::isSecurityCapable(platform)
               ? QStringLiteral("Required clinical security requirements unavailable")
               : QStringLiteral("Unsupported clinical platform");
}

QString UnsupportedClinicalPlatformScreen::message(ClinicalRuntimePlatform platform, const std::optional<QString>& reason)
{
    const QString name = ClinicalRuntimePlatforms::displayName(platform);
    // Returns before the reason is looked at: on such a platform no setting would help, so neither
    // a remedy nor the device's report is shown.
    if (!ClinicalRuntimePlatforms::isSecurityCapable(platform))
        return QStringLiteral("Clinical storage and sync are unavailable on ") + name
               + QStringLiteral(". Use Halvyra on Android or Windows.");
    const bool screenLock = needsScreenLock(reason);
    // The paragraphs run from explanation to remedy to device report, and the last two appear only
    // when there is something to say.
    QStringList paragraphs;
    paragraphs.append(screenLock ? QStringLiteral("Patient records are encrypted against this device's own screen lock, "
                                                  "and no screen lock is set, so nothing clinical was opened.")
                                 : QStringLiteral("Clinical storage and sync were not opened because the required "
                                                  "hardware-backed security profile is unavailable on ")
                                       + name + QLatin1Char('.'));
    if (const std::optional<QString> r = remedy(platform, screenLock))
        paragraphs.append(*r);
    if (reason)
        paragraphs.append(QStringLiteral("The device reported: ") + *reason);
    return paragraphs.join(QStringLiteral("\n\n"));
}
