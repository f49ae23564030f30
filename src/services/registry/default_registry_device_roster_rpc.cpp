/*
 * Fetches the device list in one registry call and builds the roster only from a reply that passes
 * every check. The whole exchange, from reading the credential to the last device, stands inside
 * one try block, so that its handlers can turn each failure into RegistryRosterUnavailable. No
 * partial roster ever leaves listDevices().
 */
#include "services/registry/default_registry_device_roster_rpc.h"

#include "runtime/halvyra_error.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_device_credential.h"
#include "services/registry/registry_roster_unavailable.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/registry_reply_fields.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "utils/identifier_validators.h"

namespace {
// The exception thrown here never reaches the caller as it is: malformed() is used inside the try
// block of listDevices(), whose handlers replace it.
[[noreturn]] void malformed(const char* part) { throw RegistrySessionInvalid(QString::fromLatin1(part)); }

constexpr auto textOf = &RegistryReplyFields::textOf;

constexpr auto integerOf = &RegistryReplyFields::integerOf;

constexpr auto hasExactly = &RegistryReplyFields::hasExactly;
}  // namespace

DefaultRegistryDeviceRosterRpc::DefaultRegistryDeviceRosterRpc(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                                                               std::shared_ptr<SecureRegistryCredentialStore> credentials)
    : _invoker(std::move(invoker)), _credentials(std::move(credentials))
{
}

RegistryDeviceRoster DefaultRegistryDeviceRosterRpc::listDevices() const
{
    try {
        // Reading the credential belongs inside the try block as well, so a failing store is
        // reported in the same way as a failing call.
        const RegistryDeviceCredential credential = _credentials->read();
        const JsonObject request{{QStringLiteral("device_id"), credential.deviceId},
                                 {QStringLiteral("device_secret"), credential.deviceSecretText()}};
        const JsonValue reply =
            _invoker->invoke(QStringLiteral("registry_v2_list_devices"), JsonObject{{QStringLiteral("p_request"), request}});
        const QStringList members{QStringLiteral("clinic_id"), QStringLiteral("authorized_device_count"),
                                  QStringLiteral("pending_device_count"), QStringLiteral("devices")};
        const JsonObject result = RegistryRpcReply::decode(reply, members).result;
        RegistryDeviceRoster roster;
        roster.clinicId = textOf(result, "clinic_id", "result.fields");
        if (!IdentifierValidators::isCanonicalLowercaseUuid(roster.clinicId))
            malformed("result.fields");
        roster.authorizedDeviceCount = integerOf(result, "authorized_device_count", "result.fields", 0);
        roster.pendingDeviceCount = integerOf(result, "pending_device_count", "result.fields", 0);
        const JsonArray* devices = result.value(QStringLiteral("devices")).arrayPtr();
        if (!devices)
            malformed("result.fields");
        // One bad entry refuses the whole list. The is_admin member must be a real JSON boolean,
        // so a text or a number there is refused and not converted. Platform and status are read
        // as texts and not compared here with any known values.
        for (const JsonValue& entry : *devices) {
            const JsonObject* d = entry.objectPtr();
            if (!d || !hasExactly(*d, {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("platform"),
                                       QStringLiteral("status"), QStringLiteral("is_admin")})
                || !d->value(QStringLiteral("is_admin")).isBool())
                malformed("result.fields");
            RegistryDeviceRoster::Device device{textOf(*d, "id", "result.fields"), textOf(*d, "name", "result.fields"),
                                                textOf(*d, "platform", "result.fields"),
                                                textOf(*d, "status", "result.fields"),
                                                d->value(QStringLiteral("is_admin")).toBool()};
            if (!IdentifierValidators::isCanonicalLowercaseUuid(device.id))
                malformed("result.fields");
            roster.devices.append(device);
        }
        // The devices keep the order in which the registry sent them.
        return roster;
    } catch (const RegistryAuthorizationDenied& denied) {
        // The first handler that matches wins, so the specific types must stay ahead of
        // HalvyraError and the catch-all. Behind them, a handler for a base class could take the
        // exception first and lose the special treatment.
        throw RegistryRosterUnavailable(denied.code());
    } catch (const RegistryRosterUnavailable&) {
        throw;
    } catch (const HalvyraError& failure) {
        // A code such as "registry_busy" is passed on, while one such as "network_timeout" becomes
        // "registry_roster_unavailable". Callers therefore see only codes that begin with
        // "registry_" from this branch.
        throw RegistryRosterUnavailable(failure.code().startsWith(QLatin1String("registry_"))
                                            ? failure.code()
                                            : QStringLiteral("registry_roster_unavailable"));
    } catch (...) {
        throw RegistryRosterUnavailable(QStringLiteral("registry_roster_unavailable"));
    }
}
