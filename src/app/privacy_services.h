#pragma once

#include "screens/privacy/privacy_routes.h"

#include <memory>

class ComplianceStatusService;
class LocalDbService;
class PrivacyNoticeStore;
class RetentionService;

// The privacy services over one database service, owned by the composition and handed to the
// privacy pages: retention (the staff roster and the privileged-action guard the process's), the
// clinic's privacy notice, and the compliance standing over those two, the doctor profile and the
// staff roster. Tests build the same over their own database.
class PrivacyServices {
public:
    explicit PrivacyServices(LocalDbService& db);
    ~PrivacyServices();
    PrivacyServices(const PrivacyServices&) = delete;
    PrivacyServices& operator=(const PrivacyServices&) = delete;

    RetentionService& retention() const { return *_retention; }
    PrivacyNoticeStore& notice() const { return *_notice; }
    ComplianceStatusService& compliance() const { return *_compliance; }
    // What the privacy pages are built over (valid while this lives).
    PrivacyScreensServices screens() const { return {_retention.get(), _notice.get(), _compliance.get()}; }

private:
    std::unique_ptr<RetentionService> _retention;
    std::unique_ptr<PrivacyNoticeStore> _notice;
    std::unique_ptr<ComplianceStatusService> _compliance;
};
