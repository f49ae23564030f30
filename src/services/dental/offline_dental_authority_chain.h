#pragma once

#include "services/dental/offline_dental_authority_delegation.h"
#include "services/dental/offline_dental_authority_revocation_snapshot.h"
#include "services/dental/offline_dental_authority_root_certificate.h"

#include <QList>

// One root, its delegations (ascending by delegation id) and its revocation snapshot.
struct OfflineDentalAuthorityChain {
    OfflineDentalAuthorityRootCertificate root;
    QList<OfflineDentalAuthorityDelegation> delegations;
    OfflineDentalAuthorityRevocationSnapshot revocationSnapshot;

    bool operator==(const OfflineDentalAuthorityChain&) const = default;
};
