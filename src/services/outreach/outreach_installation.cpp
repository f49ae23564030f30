/*
 * Puts two access log callbacks into the registry's slots, install and prune, and gives the sync
 * payload checks their canonicalizer for opt-out text. The lambdas capture nothing, so they stay
 * valid after this call returns.
 */
#include "services/outreach/outreach_installation.h"

#include "runtime/clock.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/outreach/access_log.h"
#include "services/outreach/messaging_opt_out_codec.h"
#include "services/sync/sync_payload_dependencies.h"

void OutreachInstallation::installInto(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::accessLogInstall, [](Database& db, const auto&) { AccessLog::install(db); });
    registry.install(LocalDbInstallerSlot::accessLogPrune,
                     [](Database& db, const auto&) { AccessLog::prune(db, Clock::system()); });
    SyncPayloadDependencies::installOptOutCanonicalizer(
        [](const QString& text) { return MessagingOptOutCodec::canonicalize(text); });
}
