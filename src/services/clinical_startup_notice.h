#pragma once

#include "services/clinical_notice_severity.h"

#include <QString>
#include <optional>

// One notice that start-up shows above every screen until the user dismisses it: what
// happened to the clinic's data while the application started, and where to look.
struct ClinicalStartupNotice {
    QString id;
    ClinicalNoticeSeverity severity = ClinicalNoticeSeverity::informational;
    QString title;
    QString body;
    // A file path or pattern the user may need to copy, or none.
    std::optional<QString> detail;

    bool operator==(const ClinicalStartupNotice&) const = default;
};
