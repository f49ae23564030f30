#pragma once

#include "services/dental/dental_module_manifest_codec_v2.h"

#include <QString>

// The verified head of the clinic's dental module manifest chain: the receipt the authority
// vouched for and its canonical text, exactly as stored in "dental_module_manifest_v2".
struct VerifiedDentalModuleManifestSnapshot {
    DentalModuleManifestReceiptV2 receipt;
    QString canonicalText;
};
