#pragma once

#include "models/doctor_profile.h"
#include "services/privacy/compliance_status.h"
#include "services/privacy/privacy_notice.h"
#include "services/privacy/retention_policy.h"

#include <functional>
#include <optional>

class Clock;

// Assembles, from what this clinic has recorded, the plain facts of its standing (registration,
// registry identifiers, privacy notice, retention, access log, who may use the device,
// encryption, the last verified backup, patients' rights). Writes only the time of the last
// successful backup check. Calls block: run them off the UI thread.
class ComplianceStatusService {
public:
    static const QString kBackupVerifiedKey;  // "compliance_backup_verified_at"
    static constexpr int kRegistrationWarningDays = 60;
    static constexpr int kBackupStaleDays = 90;

    struct Backend {
        std::function<DoctorProfile()> doctorProfile;
        std::function<PrivacyNotice()> notice;
        std::function<RetentionPolicy()> policy;
        std::function<std::optional<QString>(const QString& key)> getSetting;
        std::function<void(const QString& key, const QString& value)> saveSetting;
        std::function<bool()> isGated;
        const Clock* clock = nullptr;  // the system clock when null
    };

    explicit ComplianceStatusService(Backend backend);

    ComplianceStatus read() const;
    // After a backup check whose result matched: now, UTC ISO 8601.
    void recordBackupVerified();

    // "dd MMM yyyy" (en_IN) of an ISO text; a text that does not read comes back unchanged.
    static QString day(const QString& text);
    static QString backupAgeSentence(std::optional<int> days);
    static QString registrationSentence(std::optional<int> days);
    static const QStringList& doesNotDo();

private:
    Backend _b;
};
