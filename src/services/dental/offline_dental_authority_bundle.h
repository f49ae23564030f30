#pragma once

#include "services/dental/offline_dental_authority_bundle_store.h"
#include "services/dental/offline_dental_authority_chain.h"

// A stored offline dental authority bundle that loaded: its trust anchor, and the chain that was
// validated against it.
struct OfflineDentalAuthorityBundle {
    OfflineDentalAuthorityTrustAnchor anchor;
    OfflineDentalAuthorityChain chain;
};
