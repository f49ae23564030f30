/*
 * Decides who may put a clinical signature on a record and writes that person into documents and
 * JSON. The sign-in says who is at the keyboard, but on a gated device the roster, read afresh,
 * has the final word on role and standing.
 */
#include "services/clinic_users/clinic_actor.h"

#include "runtime/state_error.h"
#include "services/clinic_users/doctor_must_sign.h"
#include "runtime/text_utils.h"
#include "services/clinic_users/clinic_user_store.h"

const QString ClinicActor::kDoctorMustSign =
    QStringLiteral("Only a doctor can sign this. Ask a doctor to sign in on this device and sign it.");

std::optional<ClinicActor> ClinicActor::current(ClinicUserStore& users)
{
    const std::optional<ClinicUser> who = users.current();
    if (!who)
        return std::nullopt;
    return ClinicActor{who->id, who->name, who->role};
}

std::optional<ClinicActor> ClinicActor::requireSigningDoctor(ClinicUserStore& users)
{
    // Without gating nothing is refused, and the answer may be none.
    if (!users.isGated())
        return current(users);
    const std::optional<ClinicUser> who = users.current();
    if (who) {
        // The roster as stored now: a user stopped or demoted since signing in no longer signs.
        QList<ClinicUser> roster;
        // A roster that cannot be read counts as a refusal, so a failing store does not let a
        // signature through.
        try {
            roster = users.list();
        } catch (...) {
            throw DoctorMustSign();
        }
        // Name and role are taken from the roster row rather than the sign-in, so a changed name
        // is the one recorded.
        for (const ClinicUser& user : roster)
            if (user.id == who->id && user.isGated() && user.role == ClinicRole::doctor)
                return ClinicActor{user.id, user.name, user.role};
    }
    throw DoctorMustSign();
}

bool ClinicActor::maySign(ClinicUserStore& users)
{
    // Not throwing is the answer: an empty result from an ungated device also means yes.
    // Exceptions other than StateError reach the caller.
    try {
        (void)requireSigningDoctor(users);
        return true;
    } catch (const StateError&) {
        return false;
    }
}

QString ClinicActor::roleLabel(ClinicRole role)
{
    return role == ClinicRole::doctor ? QStringLiteral("Doctor") : QStringLiteral("Assistant");
}

QString ClinicActor::describe() const
{
    return name + QStringLiteral(" (") + roleLabel(role) + QStringLiteral(")");
}

QString ClinicActor::signatureLine(const QString& profileLine, const std::optional<ClinicActor>& actor)
{
    if (!actor)
        return profileLine;
    return profileLine + QStringLiteral(" · Signed in: ") + actor->describe();
}

void ClinicActor::addTo(JsonObject& record, const QString& prefix, const std::optional<ClinicActor>& actor)
{
    if (!actor)
        return;
    // With the prefix "issued_by" the members are issued_by_user_id, issued_by_name and
    // issued_by_role; readFrom needs the same prefix to find them.
    record.insert(prefix + QStringLiteral("_user_id"), actor->userId);
    record.insert(prefix + QStringLiteral("_name"), actor->name);
    record.insert(prefix + QStringLiteral("_role"), ClinicRoles::wireName(actor->role));
}

std::optional<ClinicActor> ClinicActor::readFrom(const JsonObject& record, const QString& prefix)
{
    const JsonValue name = record.value(prefix + QStringLiteral("_name"));
    // The name alone decides whether there is an actor. A missing or non-text id only leaves
    // userId empty.
    if (!name.isString() || TextUtils::trim(name.toString()).isEmpty())
        return std::nullopt;
    const JsonValue id = record.value(prefix + QStringLiteral("_user_id"));
    const JsonValue role = record.value(prefix + QStringLiteral("_role"));
    return ClinicActor{id.isString() ? id.toString() : QString(), TextUtils::trim(name.toString()),
                       ClinicRoles::fromWire(role.isString() ? role.toString() : QString())};
}
