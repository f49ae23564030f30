#pragma once

#include "platform/clinical_runtime_platform.h"

#include <QString>
#include <QWidget>
#include <optional>

// Shown when the device's security foundation is missing: why nothing clinical was opened, the
// remedy for the platform, and what the device's security layer reported. No controls.
class UnsupportedClinicalPlatformScreen : public QWidget {
    Q_OBJECT
public:
    UnsupportedClinicalPlatformScreen(ClinicalRuntimePlatform platform, std::optional<QString> reason,
                                      QWidget* parent = nullptr);

    static QString title(ClinicalRuntimePlatform platform);
    static QString message(ClinicalRuntimePlatform platform, const std::optional<QString>& reason);
};
