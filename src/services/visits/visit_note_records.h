#pragma once

#include "runtime/json_value.h"
#include "services/local_record_context.h"

#include <QString>
#include <optional>

// The visit note side of the clinic store: the doctor's SOAP note on the visit's appointment row,
// saved while unsigned, signed once (the signer text and the content hash of the boxes kept with
// it; the boxes are frozen after), and addenda appended at any time, merged so that a repeated
// entry is kept once. Each write is one upsert of the appointment row with its sync event, and
// "appointment_updated" after the commit.
class VisitNoteRecords {
public:
    explicit VisitNoteRecords(LocalRecordContext context);

    // StateError "The clinical database is not available. Try again.", "This visit is no longer
    // available."; SignedNoteLocked for a note already signed.
    void saveEncounterNote(const QString& appointmentId, const QString& subjective, const QString& objective,
                           const QString& assessment, const QString& plan, const QString& authorDevice);
    // ArgumentError "A signature needs a signer" naming `signedBy`; signing twice keeps the first.
    // True when this call signed; false when a signature was already stored (written earlier
    // here, or arrived from another device), which is then left as it is. On a device that asks
    // who is using it only a signed-in doctor signs (DoctorMustSign
    // otherwise), and the signature is entered in the access log as "sign_note".
    bool signEncounterNote(const QString& appointmentId, const QString& signedBy);
    // Blank text or a closed database: nothing. A missing or deleted visit: StateError "This
    // visit is no longer available." (an addendum never lands on a visit nobody can see). With a
    // clinic user signed in the entry's author is that user, named with id and role in its
    // "entered_by_user_id", "entered_by_name" and "entered_by_role" members.
    void addEncounterAddendum(const QString& appointmentId, const QString& author, const QString& device,
                              const QString& text);
    std::optional<JsonObject> lastSignedNoteFor(const QString& patientId, const QString& excludedAppointmentId);
    // The newest digital prescription of the patient with "written_at", or null.
    std::optional<JsonObject> lastPrescriptionFor(const QString& patientId);

    // Whether the stored hash still matches the stored boxes of a signed note (false when the
    // note is unsigned or the visit is unknown).
    bool verifySignedNote(const QString& appointmentId);

private:
    LocalRecordContext _ctx;
};
