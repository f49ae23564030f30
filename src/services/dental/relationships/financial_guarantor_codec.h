#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/dental/relationships/patient_experience_decoded.h"

#include <QString>
#include <optional>

enum class FinancialPartyRole { guarantor, payer };
enum class FinancialPartyStatus { active, ended, revoked };

// A financial party of a patient's account (a guarantor or a payer). Role and status are read
// and tested, not kept.
struct FinancialGuarantor {
    QString factId;
    QString patientId;
    QString partyId;
    Instant recordedAt;
    QString actorId;
    std::optional<QString> note;
    std::optional<Instant> startsAt;
    std::optional<Instant> endsAt;
};

using FinancialGuarantorDecoded = PatientExperienceDecoded<FinancialGuarantor>;

// The payload of a financial guarantor event. Never raises for a bad payload: refusals are
// Malformed with "financial_payload_invalid", "financial_payload_bounds_invalid",
// "financial_role_invalid", "financial_status_invalid", "financial_fact_id_invalid",
// "financial_patient_id_invalid", "financial_party_id_invalid", "financial_recorded_at_invalid",
// "financial_actor_id_invalid", "financial_note_invalid", "financial_start_at_invalid",
// "financial_end_at_invalid", "financial_date_range_invalid" or "financial_value_invalid".
class FinancialGuarantorCodec {
public:
    FinancialGuarantorCodec() = delete;
    static FinancialGuarantorDecoded decode(const JsonValue& payload);
};
