#pragma once

#include <QString>

// The platforms the clinical runtime knows, in this order; the last stands for any other.
enum class ClinicalRuntimePlatform { android, windows, web, linux, macOS, iOS, other };

namespace ClinicalRuntimePlatforms {
// "Android", "Windows", "Web", "Linux", "macOS", "iOS", "this platform".
QString displayName(ClinicalRuntimePlatform platform);
// Android and Windows carry the security foundation clinical data needs.
bool isSecurityCapable(ClinicalRuntimePlatform platform);
}  // namespace ClinicalRuntimePlatforms
