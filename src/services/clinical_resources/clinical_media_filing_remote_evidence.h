#pragma once

#include "services/transport/clinical_drive_binding_identity.h"

#include <QString>
#include <optional>

class SqlRow;

// Where a filed intent's file was written on Drive: the remote current locator and the Drive
// binding it was written under.
struct ClinicalMediaFilingRemoteEvidence {
    QString currentLocator;
    ClinicalDriveBindingIdentity binding;

    bool operator==(const ClinicalMediaFilingRemoteEvidence&) const = default;

    // None when the four remote columns are all NULL; FormatError
    // "clinical_media_filing_remote_evidence_incomplete" when some are set or one has the wrong
    // type; the evidence is then validated.
    static std::optional<ClinicalMediaFilingRemoteEvidence> fromRow(const SqlRow& row);
    // The identifier rule on the three texts ("clinical_media_filing_remote_current_locator_invalid",
    // "..._remote_google_issuer_invalid", "..._remote_google_subject_invalid") and a binding
    // generation of at least 0 ("clinical_media_filing_remote_binding_invalid").
    void validate() const;
};
