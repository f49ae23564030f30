#pragma once

#include "services/clinical_resources/clinical_resource_capability_receipt.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <utility>

// The canonical encoding of capability receipts, the bytes that are signed and the shared
// setting keys they are stored under. Stateless.
class ClinicalResourceCapabilityCodec {
public:
    static constexpr qsizetype MaxBytes = 16'384;
    static constexpr std::int64_t MaxSafeInteger = 9'007'199'254'740'991LL;

    // "clinical_resource_capability_v2_<tenant>:<device>"; ArgumentError "deviceId" or
    // "tenantNamespace" ("Must be a bounded identifier.").
    static QString settingKeyFor(const QString& deviceId, const QString& tenantNamespace);
    static bool isSignedSettingKey(const QString& key);
    static bool isLegacySettingKey(const QString& key);
    static bool isSettingKey(const QString& key) { return isSignedSettingKey(key) || isLegacySettingKey(key); }
    // (device id, tenant namespace) of a signed key.
    static std::optional<std::pair<QString, QString>> signedSettingIdentity(const QString& key);
    static bool isCanonicalSettingValue(const QString& key, const QString& value);
    // ASCII letter or digit, then at most 127 letters, digits, ".", "_" or "-".
    static bool isIdentifier(QStringView text);

    // FormatErrors (and ArgumentErrors for the expected ids) with the receipt's messages.
    static ClinicalResourceCapabilityReceipt decode(const QString& encoded, const QString& expectedDeviceId,
                                                    const QString& expectedTenantNamespace);
    static std::optional<ClinicalResourceCapabilityReceipt> tryDecode(const QString& encoded,
                                                                      const QString& expectedDeviceId,
                                                                      const QString& expectedTenantNamespace);
    static QString canonicalClaims(const ClinicalResourceCapabilityReceipt& receipt);
    static QByteArray signatureInput(const ClinicalResourceCapabilityReceipt& receipt);
    static QString encode(const ClinicalResourceCapabilityReceipt& receipt);
    // publishedAt's text: milliseconds, and microseconds only when they are not zero.
    static std::optional<Instant> parsePublishedAt(QStringView text);
};
