#pragma once

#include "runtime/instant.h"
#include "services/dental/dental_module_manifest_codec_v2.h"

#include <QString>

// The authority a manifest was accepted under: its mode, the authority certificate, the clinic's
// registry tenant identifier and the end of the adopted registry authority.
struct DentalModuleReaderAuthorityEvidence {
    DentalModuleManifestAuthorityMode authorityMode = DentalModuleManifestAuthorityMode::registry;
    QString authorityCertificateId;
    QString registryTenantId;
    Instant validUntil;
};
