#pragma once

#include "runtime/json_value.h"
#include "services/clinic_users/clinic_role.h"

#include <QString>
#include <optional>

class ClinicUserStore;

// The person at the keyboard as the clinic's records name them: the signed-in clinic user of the
// device's staff roster, beside the doctor profile a document prints. A device without a staff
// roster has nobody signed in, and its records stay as they were (the profile alone).
struct ClinicActor {
    QString userId;
    QString name;
    ClinicRole role = ClinicRole::assistant;

    // "Only a doctor can sign this. Ask a doctor to sign in on this device and sign it."
    static const QString kDoctorMustSign;

    // The signed-in user, none when nobody is signed in.
    static std::optional<ClinicActor> current(ClinicUserStore& users);
    // For a clinical signature (a visit note, a prescription, a certificate): on a device that
    // asks who is using it, the signed-in user must be an active doctor with a PIN on the roster,
    // else DoctorMustSign (a StateError with kDoctorMustSign as its text). Answers that doctor;
    // none on a device without a roster.
    static std::optional<ClinicActor> requireSigningDoctor(ClinicUserStore& users);
    // Whether requireSigningDoctor would answer rather than refuse (it reads the roster).
    static bool maySign(ClinicUserStore& users);

    // "Doctor", "Assistant".
    static QString roleLabel(ClinicRole role);
    // "Asha Rao (Assistant)".
    QString describe() const;
    // The line a signed document prints: the profile's own line, followed, when a clinic user is
    // signed in, by " · Signed in: " and describe(), so the page names who signed it.
    static QString signatureLine(const QString& profileLine, const std::optional<ClinicActor>& actor);
    // Additive members naming the actor in a stored record: <prefix>"_user_id", <prefix>"_name"
    // and <prefix>"_role" (the role's wire name). Nothing for none.
    static void addTo(JsonObject& record, const QString& prefix, const std::optional<ClinicActor>& actor);
    // The actor read back from those members (none when absent or blank).
    static std::optional<ClinicActor> readFrom(const JsonObject& record, const QString& prefix);
};
