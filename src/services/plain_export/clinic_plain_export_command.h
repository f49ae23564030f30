#pragma once

#include "services/clinic_users/clinic_user.h"
#include "services/plain_export/clinic_plain_archive_report.h"
#include "services/plain_export/clinic_plain_export_authorization.h"
#include "services/security/high_risk_action_kind.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class LocalDbService;
class SqliteClinicalMediaFilingIntentStore;

// The whole clinic as one unencrypted archive is the most sensitive thing a single device can
// do, so it is reserved to a signed-in, active doctor who confirms their presence through the
// privileged-action guard (kind bulkPatientExport, target "plain_export" / "clinic"), and the
// same doctor must still be signed in when the archive is written and when it is finished.
// Every refusal of that rule is ClinicPlainExportDenied; the guard's refusals are
// PrivilegedActionDenied. Synchronous: run it off the UI thread.
class ClinicPlainExportCommand {
public:
    static const QString kActionText;  // "clinic-plain-export"
    static const QString kTargetId;    // "plain_export"
    static const QString kTargetType;  // "clinic"

    // Who is signed in and the guard, replaceable for tests.
    struct Dependencies {
        std::function<std::optional<ClinicUser>()> currentUser;
        std::function<PrivilegedActionGrant(HighRiskActionKind, QByteArrayView, const QString& targetId,
                                            const QString& targetType)>
            authorize;
        std::function<void(const PrivilegedActionGrant&, HighRiskActionKind, QByteArrayView)> consume;
    };
    // The staff roster of this device and the process-wide guard.
    static Dependencies production();

    // What the export screen needs beyond the command: the database service and the pending
    // media filings (both open only once the sync bootstrap has completed). The composition
    // installs them; without them the export ends failed, never saved.
    struct Services {
        LocalDbService* db = nullptr;
        std::function<std::unique_ptr<SqliteClinicalMediaFilingIntentStore>(LocalDbService& db)> openFilingIntents;
    };
    static void install(Services services);
    static Services installed();

    explicit ClinicPlainExportCommand(Dependencies dependencies = production());

    // The same-doctor rule, a presence-confirmed grant, and the rule again (the user may have
    // changed during the confirmation).
    ClinicPlainExportAuthorization authorize();
    // Redeems the grant (once, unexpired, same kind and digest), writes the archive at
    // `destination` and checks the doctor and the sensitive-memory generation again. When that
    // last check fails the file just written is removed.
    ClinicPlainArchiveReport writeClinicArchiveToPath(LocalDbService& db, const QStringList& acceptedNamespaces,
                                                      const ClinicPlainExportAuthorization& authorization,
                                                      SqliteClinicalMediaFilingIntentStore& filings,
                                                      const QString& destination);

    // The signed-in staff user when active, a doctor and (when given) the expected user;
    // otherwise ClinicPlainExportDenied.
    ClinicUser requireSameActiveDoctor(const std::optional<QString>& expectedUserId = std::nullopt) const;
    // Whether somebody is signed in who may start the export at all.
    bool hasActiveDoctor() const;
    // SHA-256 of the UTF-8 of kActionText.
    static QByteArray actionDigest();

private:
    const ClinicPlainExportAuthorization& _consume(const ClinicPlainExportAuthorization& authorization);

    Dependencies _deps;
};
