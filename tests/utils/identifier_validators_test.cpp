/*
 * Checks which strings pass as a lowercase UUID, a registry UUID or a tenant namespace, and how a
 * clinic ID becomes an identity with a list of fingerprints. The first test runs one table through
 * the three predicates. The second builds identities without and with a legacy key, using a stub
 * for the key's derivation, and then looks at which exception bad input raises.
 */
#include "utils/identifier_validators.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "utils/legacy_tenant_fingerprint_source.h"

#include <gtest/gtest.h>

namespace {
// Version digit 4 and variant digit a, so it passes all three checks. The fingerprint below is a
// hash over this text, so the two must change together.
const QString kClinic = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// printf '%s' 'tessaro-strict-registry-v2:0f8fad5b-d9cb-469f-a165-70867728950e' | sha256sum
const QString kClinicRegistryFingerprint =
    QStringLiteral("efd69a5958b0186a2aecad59c11f1edfb7c8ceef3f6d8bee15faf3c99f39e86a");

TEST(IdentifierValidators, UuidAndNamespaceForms)
{
    // The registry form is stricter than the lowercase one: versions 0 and 7 pass the first and
    // fail the second. A tenant namespace is a lowercase UUID or exactly 64 lowercase hex digits,
    // so the row cut to 63 digits fails.
    const struct {
        const char* text;
        bool lowercase;
        bool registry;
        bool tenant;
    } cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true, true, true},
        {"0f8fad5b-d9cb-769f-a165-70867728950e", true, false, true},  // version 7
        {"0f8fad5b-d9cb-069f-a165-70867728950e", true, false, true},  // version 0
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", false, false, false},
        {"0f8fad5b-d9cb-469f-c165-70867728950e", false, false, false},  // not the RFC 4122 variant
        {"0f8fad5bd9cb469fa16570867728950e", false, false, false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e\n", false, false, false},
        {" 0f8fad5b-d9cb-469f-a165-70867728950e", false, false, false},
        {"efd69a5958b0186a2aecad59c11f1edfb7c8ceef3f6d8bee15faf3c99f39e86a", false, false, true},
        {"EFD69A5958B0186A2AECAD59C11F1EDFB7C8CEEF3F6D8BEE15FAF3C99F39E86A", false, false, false},
        {"efd69a5958b0186a2aecad59c11f1edfb7c8ceef3f6d8bee15faf3c99f39e86", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        const QString t = QString::fromLatin1(c.text);
        EXPECT_EQ(IdentifierValidators::isCanonicalLowercaseUuid(t), c.lowercase) << c.text;
        EXPECT_EQ(IdentifierValidators::isCanonicalRegistryUuid(t), c.registry) << c.text;
        EXPECT_EQ(IdentifierValidators::isCanonicalTenantNamespace(t), c.tenant) << c.text;
    }
}

class FixedLegacySource final : public LegacyTenantFingerprintSource {
public:
    explicit FixedLegacySource(QString answer) : _answer(std::move(answer)) {}
    QString legacyTenantFingerprint(const QString& key) const override
    {
        lastKey = key;
        return _answer;
    }
    // Mutable because the override is const yet has to record the key it was given.
    mutable QString lastKey;

private:
    QString _answer;
};

TEST(IdentifierValidators, StrictRegistryTenantIdentity)
{
    const ValidatedTenantIdentity plain = IdentifierValidators::strictRegistryTenantIdentityForClinic(kClinic);
    EXPECT_EQ(plain.primaryNamespace(), kClinic);
    EXPECT_EQ(plain.allFingerprints(), QStringList({kClinic, kClinicRegistryFingerprint}));
    EXPECT_TRUE(plain.matches(kClinicRegistryFingerprint));
    // Swaps the first digit, e, for a: still 64 hex digits, but one wrong digit must be enough to
    // fail the match.
    EXPECT_FALSE(plain.matches(QStringLiteral("a") + kClinicRegistryFingerprint.mid(1)));

    const QString legacy = QString(64, u'c');
    FixedLegacySource source(legacy);
    const auto withLegacy =
        IdentifierValidators::strictRegistryTenantIdentityForClinic(kClinic, QStringLiteral("  OLD-KEY \n"), &source);
    EXPECT_EQ(source.lastKey, QStringLiteral("OLD-KEY"));
    EXPECT_EQ(withLegacy.allFingerprints(), QStringList({kClinic, kClinicRegistryFingerprint, legacy}));
    // A blank legacy key adds nothing and needs no derivation.
    EXPECT_EQ(IdentifierValidators::strictRegistryTenantIdentityForClinic(kClinic, QStringLiteral("  "))
                  .allFingerprints()
                  .size(),
              2);

    // Unlike the legacy key above, a clinic ID is not trimmed: the last entry fails for its
    // leading space alone.
    for (const char* bad : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "", "clinic-7", " 0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        try {
            IdentifierValidators::strictRegistryTenantIdentityForClinic(QString::fromLatin1(bad));
            ADD_FAILURE() << bad;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("invalid authoritative clinic ID"));
        }
    }
    // The clinic ID is valid here, so a key without a source to derive from is a StateError, not a
    // FormatError.
    EXPECT_THROW(IdentifierValidators::strictRegistryTenantIdentityForClinic(kClinic, QStringLiteral("OLD")), StateError);
    FixedLegacySource broken(QStringLiteral("not-a-fingerprint"));
    EXPECT_THROW(IdentifierValidators::strictRegistryTenantIdentityForClinic(kClinic, QStringLiteral("OLD"), &broken),
                 StateError);
}
}  // namespace
