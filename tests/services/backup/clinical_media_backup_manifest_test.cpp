/*
 * Checks the backup manifest of clinical media and the descriptors it is built from, with values
 * held in memory and no files behind them. Small helpers make a valid descriptor, and the cases
 * vary its path, owner, digest or hash to reach one rule at a time. One test runs a table of
 * inputs through the manifest's builder and compares the code that comes back. The others pin the
 * descriptor's JSON text and its strict reading, then the order of entries, the owner digests and
 * the normal forms of storage key and tenant.
 */
#include "runtime/format_error.h"
#include "services/backup/clinical_media_backup_manifest.h"
#include "services/media/provider_signature_path.h"

#include <gtest/gtest.h>

namespace {
using D = ClinicalMediaBackupDescriptor;
using O = ClinicalMediaOwnership;

// 64 lower-case hex digits: two characters taken 32 times. The row "another canonical tenant"
// further down searches for the leading "abab", so a new value here has to be carried over there.
const QString kTenant = QStringLiteral("ab").repeated(32);
const QString kKey = QStringLiteral("CLINIC42");
// 16 digits taken four times give the 64 of a SHA-256 in hex. The letters matter: the upper-case
// row would change nothing in a hash made of digits alone.
const QString kHash = QStringLiteral("0123456789abcdef").repeated(4);
const QString kOtherHash = QStringLiteral("fedcba9876543210").repeated(4);

// The defaults make an entry that the manifest accepts as long as the path lies in a patient's
// images folder under kKey. Such a path needs no owner digest, so none is set unless the caller
// passes one.
D descriptor(const QString& path, O ownership = O::patient, std::optional<QString> digest = std::nullopt)
{
    D d;
    d.tenantNamespace = kTenant;
    d.storageLicenseKey = kKey;
    d.relativePath = path;
    d.contentHash = kHash;
    d.ownership = ownership;
    d.ownerBindingDigest = std::move(digest);
    return d;
}

// Five segments: storage key, patient number, date, folder and file name. The folder has to fit
// the ownership, which is why the rows below pair one folder with several owners.
const QString kPhoto = QStringLiteral("CLINIC42/P1/2024-01-01/images/photo.jpg");
// This older form has no clinic folder, so the path does not show whose file it is. The manifest
// therefore asks for an owner digest here, which it does not for kPhoto.
const QString kLegacyPhoto = QStringLiteral("patients/profile_photos/P1.jpg");

// The content hash is an input to the path, so a signature's descriptor has to carry the same hash
// as its path. The result of build is dereferenced unchecked: pass a hash that build accepts.
QString providerPath(const QString& hash = kHash)
{
    return *ProviderSignaturePath::build(u"dr-rao", kKey, hash, u"png");
}

D providerDescriptor()
{
    // The provider, storage key and hash agree in all their places here: the path is built from
    // "dr-rao", kKey and kHash, the digest covers "dr-rao" and kKey, and descriptor() fills in
    // kHash. The signature rows each break one of these ties.
    return descriptor(providerPath(), O::providerSignature,
                      D::providerBindingDigest(QStringLiteral("dr-rao"), kKey, kTenant));
}

// The paths run from 0.jpg to n-1.jpg, so none repeats and the count alone decides the outcome.
// All entries share one content hash, which the manifest allows for different paths.
QList<D> numbered(int n)
{
    QList<D> out;
    for (int i = 0; i < n; ++i)
        out << descriptor(QStringLiteral("CLINIC42/P1/2024-01-01/images/%1.jpg").arg(i));
    return out;
}
}  // namespace

// Every rule of a manifest, one row each: the descriptors, the manifest's storage key and
// tenant, and the code (empty: the manifest is built).
TEST(ClinicalMediaBackupManifestTest, EveryRuleIsARow)
{
    // Bound to "P1", the patient in kLegacyPhoto's file name. The lambdas that use it capture by
    // reference, so it has to outlive the loop that calls them.
    const QString patientDigest = D::bindingDigest(QStringLiteral("P1"), kKey, kTenant);
    // Rows are filled by position, so a row with a code has to spell out the storage key and
    // tenant before it, even when both are the defaults.
    struct Row {
        const char* what;
        // A function rather than a list, so that a row's descriptors exist only while that row
        // runs, which keeps the 4,097 entries and the text of over 4 MiB out of the table.
        std::function<QList<D>()> descriptors;
        QString storageKey = kKey;
        QString tenant = kTenant;
        QString code;
    };
    // The descriptor arrives by value, so the change touches a copy and the next row starts from
    // an intact one.
    const auto with = [](D d, const std::function<void(D&)>& change) {
        change(d);
        return QList<D>{d};
    };
    // Rows about the tenant or storage key pass an empty list, so no entry can cause the refusal.
    // Limits are met from both sides or just beyond: 4,096 and 4,097 entries, a path of 30 + 995 =
    // 1,025 characters, a text of 4 x 1,024 x 1,024 + 1 = 4,194,305. That long path is also no
    // valid entry, yet the answer is the descriptor limit, so the size is judged before the entry.
    const Row rows[] = {
        {"a patient's photo", [] { return QList<D>{descriptor(kPhoto)}; }},
        {"a prescription document", [] { return QList<D>{descriptor(QStringLiteral("CLINIC42/P1/2024-01-01/prescriptions/rx.pdf"), O::document)}; }},
        {"a clinical resource's imaging file", [] { return QList<D>{descriptor(QStringLiteral("CLINIC42/P1/2024-01-01/imaging/x.dcm"), O::clinicalResource)}; }},
        {"a legacy photo with its owner's digest", [&] { return QList<D>{descriptor(kLegacyPhoto, O::patient, patientDigest)}; }},
        {"a provider's signature", [] { return QList<D>{providerDescriptor()}; }},
        {"no descriptors", [] { return QList<D>{}; }},
        {"a blank storage key names the tenant's folder", [] {
             // With a blank storage key the tenant stands in as the folder name. The manifest is
             // then created with kTenant as its storage key, and path, descriptor and manifest all
             // agree.
             D d = descriptor(kTenant + QStringLiteral("/P1/2024-01-01/images/photo.jpg"));
             d.storageLicenseKey = QStringLiteral("  ");
             return QList<D>{d};
         }, kTenant},
        {"the same descriptor in a manifest of another key", [] {
             // The same path and a null key, which again comes down to the tenant. The manifest is
             // for kKey this time, so the entry belongs to another folder and is refused.
             D d = descriptor(kTenant + QStringLiteral("/P1/2024-01-01/images/photo.jpg"));
             d.storageLicenseKey = QString();
             return QList<D>{d};
         }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a manifest tenant with a trailing blank is trimmed", [] { return QList<D>{descriptor(kPhoto)}; }, kKey, kTenant + u' '},
        {"4,096 descriptors", [] { return numbered(4'096); }},

        {"a tenant that is not canonical", [] { return QList<D>{}; }, kKey, QStringLiteral("clinic-one"), QStringLiteral("media_manifest_tenant_invalid")},
        {"an upper-case tenant", [] { return QList<D>{}; }, kKey, kTenant.toUpper(), QStringLiteral("media_manifest_tenant_invalid")},
        {"the placeholder storage key", [] { return QList<D>{}; }, QStringLiteral("UNKNOWN_CLINIC"), kTenant, QStringLiteral("media_manifest_tenant_invalid")},
        {"the older placeholder storage key", [] { return QList<D>{}; }, QStringLiteral("UNKNOWN_LICENSE"), kTenant, QStringLiteral("media_manifest_tenant_invalid")},
        {"a blank storage key", [] { return QList<D>{}; }, QStringLiteral(" \t"), kTenant, QStringLiteral("media_manifest_tenant_invalid")},
        {"a storage key of 257 characters", [] { return QList<D>{}; }, QString(257, u'k'), kTenant, QStringLiteral("media_manifest_tenant_invalid")},
        {"4,097 descriptors", [] { return numbered(4'097); }, kKey, kTenant, QStringLiteral("media_manifest_entry_limit")},
        {"more descriptor text than the bound", [] { return QList<D>{descriptor(QString(4'194'305, u'a'))}; }, kKey, kTenant, QStringLiteral("media_manifest_descriptor_limit")},

        {"a descriptor tenant with a trailing blank", [&] { return with(descriptor(kPhoto), [](D& d) { d.tenantNamespace += u' '; }); }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a descriptor of another tenant", [&] { return with(descriptor(kPhoto), [](D& d) { d.tenantNamespace = QStringLiteral("cd").repeated(32); }); }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a descriptor of another storage key", [&] { return with(descriptor(kPhoto), [](D& d) { d.storageLicenseKey = QStringLiteral("CLINIC43"); }); }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a path in another clinic's folder", [] { return QList<D>{descriptor(QStringLiteral("CLINIC43/P1/2024-01-01/images/photo.jpg"))}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a path of four segments", [] { return QList<D>{descriptor(QStringLiteral("CLINIC42/P1/images/photo.jpg"))}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a path with a backslash", [] { return QList<D>{descriptor(QStringLiteral("CLINIC42/P1/2024-01-01/images\\photo.jpg"))}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a path climbing out", [] { return QList<D>{descriptor(QStringLiteral("CLINIC42/../2024-01-01/images/photo.jpg"))}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a path with an unsanitised segment", [] { return QList<D>{descriptor(QStringLiteral("CLINIC42/P1/2024-01-01/images/a:b.jpg"))}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a path of 1,025 characters", [] { return QList<D>{descriptor(QStringLiteral("CLINIC42/P1/2024-01-01/images/") + QString(995, u'n'))}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a legacy photo without an owner digest", [] { return QList<D>{descriptor(kLegacyPhoto)}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a legacy photo owned as a document", [&] { return QList<D>{descriptor(kLegacyPhoto, O::document, patientDigest)}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a document under images", [] { return QList<D>{descriptor(QStringLiteral("CLINIC42/P1/2024-01-01/images/scan.pdf"), O::document)}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a patient's photo under documents", [] { return QList<D>{descriptor(QStringLiteral("CLINIC42/P1/2024-01-01/documents/p.jpg"))}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a clinical resource under prescriptions", [] { return QList<D>{descriptor(QStringLiteral("CLINIC42/P1/2024-01-01/prescriptions/p.pdf"), O::clinicalResource)}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"an upper-case content hash", [&] { return with(descriptor(kPhoto), [](D& d) { d.contentHash = d.contentHash.toUpper(); }); }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a short content hash", [&] { return with(descriptor(kPhoto), [](D& d) { d.contentHash.chop(1); }); }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"an owner digest that is not hex", [] { return QList<D>{descriptor(kPhoto, O::patient, QString(64, u'g'))}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a repeated path", [] { return QList<D>{descriptor(kPhoto), descriptor(kPhoto)}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a signature without its binding", [&] { return with(providerDescriptor(), [](D& d) { d.ownerBindingDigest.reset(); }); }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a signature bound to another provider", [&] { return with(providerDescriptor(), [](D& d) { d.ownerBindingDigest = D::providerBindingDigest(QStringLiteral("dr-iyer"), kKey, kTenant); }); }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a signature whose hash is not its path's", [&] { return with(providerDescriptor(), [](D& d) { d.contentHash = kOtherHash; }); }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a signature of another clinic's binding", [] {
             // The path is built for CLINIC43 while the descriptor and its digest name CLINIC42. A
             // correct digest does not make up for a path under another storage key.
             D d = descriptor(*ProviderSignaturePath::build(u"dr-rao", u"CLINIC43", kHash, u"png"), O::providerSignature,
                              D::providerBindingDigest(QStringLiteral("dr-rao"), kKey, kTenant));
             return QList<D>{d};
         }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a signature path owned as a patient's", [] { return QList<D>{descriptor(providerPath())}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
        {"a photo path owned as a signature", [] { return QList<D>{descriptor(kPhoto, O::providerSignature)}; }, kKey, kTenant, QStringLiteral("media_manifest_entry_invalid")},
    };
    for (const Row& row : rows) {
        const ClinicalMediaBackupManifest::Result r =
            ClinicalMediaBackupManifest::tryCreate(row.descriptors(), row.storageKey, row.tenant);
        // An accepted row leaves its code out. A null and an empty QString compare equal, so
        // either one from the builder matches.
        EXPECT_EQ(r.code, row.code) << row.what;
        EXPECT_EQ(r.ok(), row.code.isEmpty()) << row.what;
        // The manifest may be read only after ok(). For the row with a trailing blank this expects
        // the 64 characters without it, not the text that was passed in.
        if (r.ok())
            EXPECT_EQ(r.manifest->tenantNamespace(), row.tenant.trimmed()) << row.what;
    }
    // create reports the same refusal by throwing what tryCreate returns as a code. The failure
    // line inside the block runs only when nothing is thrown.
    try {
        ClinicalMediaBackupManifest::create({descriptor(kPhoto), descriptor(kPhoto)}, kKey, kTenant);
        ADD_FAILURE() << "a repeated path was accepted";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("media_manifest_entry_invalid"));
    }
}

TEST(ClinicalMediaBackupManifestTest, DescriptorTextIsExactAndReadsBackStrictly)
{
    // Without a digest: six members, and "storage_license_key" is the path namespace.
    D blank = descriptor(kTenant + QStringLiteral("/P1/2024-01-01/images/photo.jpg"));
    // A blank key is written out as the tenant, so a reader of the JSON never meets the blank.
    blank.storageLicenseKey = QStringLiteral(" ");
    // Compared byte for byte, which fixes the order of the members and the absence of spaces as
    // well as the values.
    EXPECT_EQ(blank.toJsonText(),
              QByteArray("{\"tenant_namespace\":\"") + kTenant.toUtf8() + "\",\"canonical_tenant_namespace\":\""
                  + kTenant.toUtf8() + "\",\"storage_license_key\":\"" + kTenant.toUtf8()
                  + "\",\"relative_path\":\"" + blank.relativePath.toUtf8() + "\",\"content_hash\":\""
                  + kHash.toUtf8() + "\",\"ownership\":\"patient\"}");
    const D signed_ = providerDescriptor();
    // keys() follows the order of writing, and the digest comes last. Its presence is the one
    // difference from the six members above.
    EXPECT_EQ(signed_.toJson().keys(),
              (QStringList{"tenant_namespace", "canonical_tenant_namespace", "storage_license_key", "relative_path",
                           "content_hash", "ownership", "owner_binding_digest"}));
    EXPECT_EQ(signed_.toJson().value(QStringLiteral("ownership")).toString(), QStringLiteral("providerSignature"));

    // One descriptor with a digest and two without go through text and back. The ASSERT stops
    // before an empty result would be dereferenced.
    for (const D& d : {signed_, descriptor(kPhoto, O::clinicalResource), descriptor(kPhoto, O::document)}) {
        const D::Decoded back = D::fromJsonText(d.toJsonText());
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back.descriptor, d);
    }
    // This text is one flat object without a digest, so it holds a single closing brace. Replacing
    // "}" in the rows therefore adds exactly one member at the end.
    const QByteArray good = descriptor(kPhoto).toJsonText();
    // QByteArray::replace edits in place, so each call works on a fresh copy and "good" stays as
    // it is for the next row.
    const auto replaced = [&](const char* from, const char* to) { return QByteArray(good).replace(from, to); };
    struct Row {
        const char* what;
        QByteArray text;
        bool ok;
    };
    // Except for the first, these must all be refused. The kinds differ (a wrong type, an unknown
    // name, a missing or extra member, broken JSON), but the caller sees one code for all of them.
    const Row rows[] = {
        {"a null digest reads as none", QByteArray(good).replace("}", ",\"owner_binding_digest\":null}"), true},
        {"an extra member", QByteArray(good).replace("}", ",\"extra\":\"x\"}"), false},
        {"a missing member", replaced(",\"ownership\":\"patient\"", ""), false},
        {"another canonical tenant", replaced("\"canonical_tenant_namespace\":\"abab", "\"canonical_tenant_namespace\":\"cdab"), false},
        {"an unknown ownership", replaced("\"patient\"", "\"Patient\""), false},
        {"a number for a text", replaced(("\"" + kHash.toUtf8() + "\"").constData(), "7"), false},
        {"a digest that is a number", QByteArray(good).replace("}", ",\"owner_binding_digest\":1}"), false},
        {"not an object", "[]", false},
        {"not JSON", "{", false},
        {"a nested container", replaced(("\"" + kHash.toUtf8() + "\"").constData(), "[\"x\"]"), false},
    };
    for (const Row& row : rows) {
        const D::Decoded decoded = D::fromJsonText(row.text);
        EXPECT_EQ(decoded.ok(), row.ok) << row.what;
        EXPECT_EQ(decoded.code, row.ok ? QString() : QStringLiteral("media_manifest_entry_invalid")) << row.what;
    }
    // The table sees only that a null digest is accepted; this shows that it becomes an absent
    // digest and not an empty text.
    EXPECT_FALSE(D::fromJsonText(QByteArray(good).replace("}", ",\"owner_binding_digest\":null}")).descriptor->ownerBindingDigest);
}

TEST(ClinicalMediaBackupManifestTest, ManifestSortsByUtf16AndBindingsAreThePinnedDigests)
{
    // U+1F600 is a surrogate pair (0xD83D...), which sorts before U+FF01 in UTF-16 although
    // its UTF-8 form sorts after.
    const QString emoji = QStringLiteral("CLINIC42/P1/2024-01-01/images/") + QString::fromUcs4(U"\U0001F600.jpg");
    const QString fullwidth = QStringLiteral("CLINIC42/P1/2024-01-01/images/") + QChar(0xFF01) + QStringLiteral(".jpg");
    // Entries go in as fullwidth, photo, emoji and have to come out as photo, emoji, fullwidth, so
    // each one moves. The blanks around the storage key test its clean-up, which shows in the JSON
    // below.
    const ClinicalMediaBackupManifest m = ClinicalMediaBackupManifest::create(
        {descriptor(fullwidth), descriptor(kPhoto), descriptor(emoji)}, QStringLiteral(" CLINIC42 "), kTenant);
    ASSERT_EQ(m.entries().size(), 3);
    EXPECT_EQ(m.entries()[0].relativePath, kPhoto);
    EXPECT_EQ(m.entries()[1].relativePath, emoji);
    EXPECT_EQ(m.entries()[2].relativePath, fullwidth);
    const JsonObject json = m.toJson();
    EXPECT_EQ(json.keys(), (QStringList{"version", "tenant_namespace", "canonical_tenant_namespace",
                                        "storage_license_key", "entries"}));
    EXPECT_EQ(json.value(QStringLiteral("version")).toInteger(), 1);
    EXPECT_EQ(json.value(QStringLiteral("storage_license_key")).toString(), kKey);
    EXPECT_EQ(json.value(QStringLiteral("entries")).toArray().size(), 3);

    // SHA-256 over the NUL-joined texts; the patient number is canonicalised first.
    EXPECT_EQ(D::bindingDigest(QStringLiteral(" p7 "), kKey, kTenant), D::bindingDigest(QStringLiteral("P7"), kKey, kTenant));
    // Fixed results for short inputs. Comparing two computed digests would miss a change of
    // separator, order or algorithm that hits both alike; these literals would not.
    EXPECT_EQ(D::bindingDigest(QStringLiteral("P7"), QStringLiteral("K"), QStringLiteral("T")),
              QStringLiteral("f1b8ba3077de996a4e53c924fd82e9b850197399deec77e9d0e87cfceb7b16a2"));
    EXPECT_EQ(D::providerBindingDigest(QStringLiteral("dr-rao"), QStringLiteral("K"), QStringLiteral("T")),
              QStringLiteral("8ce4aef7e4506980fd742ad11f8fc9903451cf72030de31151b9c52dca080a62"));

    // Outer blanks go and the colon becomes an underscore. An empty key has no normal form, and
    // the answer is then an empty optional.
    EXPECT_EQ(ClinicalMediaBackupManifest::normalizeStorageLicenseKey(u" CLINIC:42 "), QStringLiteral("CLINIC_42"));
    EXPECT_FALSE(ClinicalMediaBackupManifest::normalizeStorageLicenseKey(u""));
    // A lower-case UUID passes even with blanks around it, while the same digits in upper case are
    // refused rather than lowered.
    EXPECT_TRUE(ClinicalMediaBackupManifest::isSafeTenantNamespace(u" 3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e "));
    EXPECT_FALSE(ClinicalMediaBackupManifest::isSafeTenantNamespace(u"3F2B8C1E-4D5A-4B6C-8D7E-9F0A1B2C3D4E"));
}
