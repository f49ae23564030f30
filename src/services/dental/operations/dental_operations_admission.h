#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"

#include <QString>
#include <functional>
#include <optional>

// The admission that the clinic's operations records share (operatories, provider schedules,
// role bundles): one family's module, schema, scope and payload rules; codes are the family's
// prefix followed by the rule ("dental_operatory_" + "module_mismatch", ...).
//
// Raw rows (Unsupported): the family schema under another module is refused
// ("module_mismatch"); the family schema at a version other than 1 ("schema_unavailable") or
// with a kind other than "configured", "corrected", "archived" ("event_kind_invalid") too;
// everything else is admitted as opaque. Typed records of the family go through
// validateEnvelope; every other result is not this check's concern.
class DentalOperationsAdmission {
public:
    // What the family's payload codec found: a rejection code, or whether the value is active.
    struct Payload {
        std::optional<QString> code;
        bool active = true;
    };

    struct Family {
        QString prefix;
        QString moduleId;
        QString schemaName;
        // Envelope identifiers: at most 128 UTF-8 bytes, or (when true) 128 code points.
        bool identifiersByCodePoints = false;
        // Scope: "clinic" with the tenant namespace as its id ("clinic_scope_invalid"), or
        // (when true) any "provider" scope ("provider_scope_invalid").
        bool providerScope = false;
        // The payload's codec and its relations to the envelope.
        std::function<Payload(const ClinicalResourceEnvelope&)> payload;
        // Role bundles: a configured or corrected record of an inactive value is refused
        // ("inactive_event_invalid"), and a tombstone is checked only for an empty payload.
        bool bundleLifecycle = false;
    };

    DentalOperationsAdmission() = delete;

    static std::optional<QString> validateDecoded(const Family& family, const ClinicalResourceDecodeResult& result);
    // In order: "envelope_invalid", "schema_unavailable", the scope code, "patient_link_forbidden",
    // "event_kind_invalid"; a live record: the payload's code, "archive_must_be_inactive",
    // ("inactive_event_invalid"), "initial_links_invalid", "correction_links_invalid",
    // "archive_links_invalid"; a tombstone: "tombstone_lifecycle_invalid" (not an archived record's,
    // with its archive link or, as deletion scrubs it, with no link at all),
    // "tombstone_payload_invalid".
    static std::optional<QString> validateEnvelope(const Family& family, const ClinicalResourceEnvelope& envelope);
    static std::optional<QString> validateRaw(const Family& family, const JsonObject& row);

    static const QStringList& eventKinds();  // "configured", "corrected", "archived"
};
