/*
 * Maps platform values to display text and to a yes or no on security capability, with no state
 * and no look at the running system.
 */
#include "platform/clinical_runtime_platform.h"

QString ClinicalRuntimePlatforms::displayName(ClinicalRuntimePlatform platform)
{
    switch (platform) {
    case ClinicalRuntimePlatform::android: return QStringLiteral("Android");
    case ClinicalRuntimePlatform::windows: return QStringLiteral("Windows");
    case ClinicalRuntimePlatform::web: return QStringLiteral("Web");
    case ClinicalRuntimePlatform::linux: return QStringLiteral("Linux");
    case ClinicalRuntimePlatform::macOS: return QStringLiteral("macOS");
    case ClinicalRuntimePlatform::iOS: return QStringLiteral("iOS");
    // Leaves the switch for the shared fallback text, which also covers a value outside the
    // enumerators.
    case ClinicalRuntimePlatform::other: break;
    }
    return QStringLiteral("this platform");
}

bool ClinicalRuntimePlatforms::isSecurityCapable(ClinicalRuntimePlatform platform)
{
    // A platform not named here counts as incapable.
    return platform == ClinicalRuntimePlatform::android || platform == ClinicalRuntimePlatform::windows;
}
