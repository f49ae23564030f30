// The dental procedure catalogue: definition rules, the catalogue's limits and order, the seeds
// that every load brings back, and how a stored value loads (always a usable catalogue).

#include "services/dental/core/dental_procedure_catalog_codec.h"

#include "runtime/format_error.h"
#include "services/sync/sync_canonical_json.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

using Status = DentalProcedureCatalogLoadStatus;

// Every field a test does not vary is valid here, so a refusal comes from the id, code or active
// flag it passes. The code defaults to none, which lets many such procedures stand side by side
// without their codes colliding.
DentalProcedureDefinition procedure(const QString& id, std::optional<QString> code = std::nullopt, bool active = true,
                                    const QString& name = QStringLiteral("Pulpotomy"))
{
    return DentalProcedureDefinition(id, std::move(code), name, QStringLiteral("Endodontic care"), active, 150000, 45,
                                     true, false);
}

// Starts from one complete, valid stored entry and applies the changes to it. The marker string
// "<absent>" takes a key out, while JsonValue() keeps the key with a null. The two differ on load:
// a null code is accepted, a missing code key makes the value malformed.
JsonObject entry(std::initializer_list<JsonObject::Member> changes = {})
{
    JsonObject o{{"id", "pulpotomy"},      {"code", "D3220"},         {"name", "Pulpotomy"},
                 {"category", "Endodontic care"}, {"active", true},   {"default_fee_paise", 150000},
                 {"default_duration_minutes", 45}, {"applies_to_tooth", true}, {"applies_to_surface", false}};
    for (const auto& [k, v] : changes) {
        if (v == JsonValue(QStringLiteral("<absent>")))
            o.remove(k);
        else
            o.insert(k, v);
    }
    return o;
}

// Text made here is in canonical form, so a refusal comes from the content and not from spacing or
// key order. The version is a JsonValue so that a test can put in a number other than 1.
QString stored(const JsonArray& procedures, const JsonValue& version = 1)
{
    return SyncCanonicalJson::encode(JsonValue(JsonObject{{"procedures", procedures}, {"version", version}}));
}

QStringList names(const DentalProcedureCatalog& catalog)
{
    QStringList out;
    for (const DentalProcedureDefinition& d : catalog.definitions())
        out << d.name();
    return out;
}

// The exception's message is itself the rule code, such as "dental_procedure_id_invalid". When
// make throws nothing the result is "<accepted>", so one table can hold both outcomes.
std::string definitionCode(const std::function<void()>& make)
{
    return thrownMessage<FormatError>(make).toStdString();
}

} // namespace

TEST(DentalProcedureCatalog, DefinitionRules)
{
    using D = DentalProcedureDefinition;
    // Copies its arguments into a closure and builds nothing yet. The constructor runs later,
    // inside definitionCode, where its exception is caught; thrown while the table is being
    // filled, it would end the test.
    const auto make = [](QString id, std::optional<QString> code, QString name, std::optional<std::int64_t> fee,
                         std::optional<int> minutes, bool tooth, bool surface) {
        return [=] { D(id, code, name, QStringLiteral("Other"), true, fee, minutes, tooth, surface); };
    };
    // The rows sit on both sides of the limits: an id of 64 characters passes and 65 fails, a fee
    // of 0 passes and -1 fails, 1 and 1440 minutes pass while 0 and 1441 fail. The refused large
    // fee is 2^53, one above the last integer below which a double holds every whole number
    // exactly. QString() as the code is a present but empty code, which is refused, unlike
    // nullopt.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {make("seed.other-2", "X1", "Name", 0, 1, true, true), "<accepted>"},
        {make(QString(64, u'a'), std::nullopt, "Name", std::nullopt, 1440, false, false), "<accepted>"},
        {make(QString(65, u'a'), std::nullopt, "Name", std::nullopt, std::nullopt, false, false),
         "dental_procedure_id_invalid"},
        {make("Seed.other", std::nullopt, "Name", std::nullopt, std::nullopt, false, false), "dental_procedure_id_invalid"},
        {make(".other", std::nullopt, "Name", std::nullopt, std::nullopt, false, false), "dental_procedure_id_invalid"},
        {make("x", std::nullopt, " Name", std::nullopt, std::nullopt, false, false), "dental_procedure_text_invalid"},
        {make("x", std::nullopt, QString(121, u'n'), std::nullopt, std::nullopt, false, false),
         "dental_procedure_text_invalid"},
        {make("x", std::nullopt, "Na\nme", std::nullopt, std::nullopt, false, false), "dental_procedure_text_invalid"},
        {make("x", QString(33, u'c'), "Name", std::nullopt, std::nullopt, false, false), "dental_procedure_text_invalid"},
        {make("x", QString(), "Name", std::nullopt, std::nullopt, false, false), "dental_procedure_text_invalid"},
        {make("x", std::nullopt, "Name", -1, std::nullopt, false, false), "dental_procedure_fee_invalid"},
        {make("x", std::nullopt, "Name", 9'007'199'254'740'992LL, std::nullopt, false, false),
         "dental_procedure_fee_invalid"},
        {make("x", std::nullopt, "Name", std::nullopt, 0, false, false), "dental_procedure_duration_invalid"},
        {make("x", std::nullopt, "Name", std::nullopt, 1441, false, false), "dental_procedure_duration_invalid"},
        {make("x", std::nullopt, "Name", std::nullopt, std::nullopt, false, true),
         "dental_procedure_surface_requires_tooth"},
        // The first broken rule in the constructor's order decides.
        {make("X", std::nullopt, "", -1, 0, false, true), "dental_procedure_id_invalid"},
    };
    for (const auto& [call, expected] : cases)
        EXPECT_EQ(definitionCode(call), expected);
}

TEST(DentalProcedureCatalog, LimitsDuplicatesAndOrder)
{
    // Merging into an empty catalogue yields the twelve seeds alone, so this list fixes their
    // order. It is not alphabetical by name: "Implant consultation/procedure placeholder" stands
    // before "Bridge unit".
    EXPECT_EQ(names(DentalProcedureCatalog({}).mergeMissingSeeds()),
              (QStringList{"Examination/consultation", "Intraoral radiograph", "Extraction", "Other dental procedure",
                           "Preventive fluoride application", "Scaling", "Direct restoration", "Root canal treatment",
                           "Implant consultation/procedure placeholder", "Bridge unit", "Crown", "Removable denture"}));

    // Codes are compared without regard to case, so d1 and D1 collide.
    EXPECT_EQ(definitionCode([] { DentalProcedureCatalog({procedure("a", "d1"), procedure("b", "D1")}); }),
              "dental_procedure_code_duplicate");
    // The same pair passes once the second procedure is inactive: a retired procedure may share
    // its code with one in use.
    EXPECT_EQ(definitionCode([] { DentalProcedureCatalog({procedure("a", "d1"), procedure("b", "D1", false)}); }),
              "<accepted>");
    // One code is absent and the other is D2, so the repeated id is the sole reason for the
    // refusal.
    EXPECT_EQ(definitionCode([] { DentalProcedureCatalog({procedure("a"), procedure("a", "D2")}); }),
              "dental_procedure_id_duplicate");
    EXPECT_EQ(definitionCode([] { DentalProcedureCatalog({}, 2); }), "dental_procedure_catalog_version_invalid");

    // The 512 procedures carry no code, so the duplicate code rule stays out of the way and the
    // count alone is tested.
    QList<DentalProcedureDefinition> custom;
    for (int i = 0; i < 512; ++i)
        custom << procedure(QStringLiteral("custom-%1").arg(i));
    // 512 custom procedures and 12 seeds make 524, which is accepted.
    QList<DentalProcedureDefinition> full = custom + DentalProcedureCatalogSeeds::seeds();
    EXPECT_EQ(DentalProcedureCatalog(full).definitions().size(), 524);
    // A 513th custom procedure is refused with no seed in the list, although 513 is below the 524
    // accepted above. The limit of 512 therefore applies to procedures that are not seeds, and
    // seeds come on top of it.
    custom << procedure(QStringLiteral("custom-512"));
    EXPECT_EQ(definitionCode([&] { DentalProcedureCatalog{custom}; }), "dental_procedure_catalog_entries_invalid");

    // A stored seed keeps its stored values; ties fall to the id.
    const DentalProcedureDefinition scaling(QStringLiteral("seed.scaling"), QStringLiteral("SC1"), QStringLiteral("Scaling"),
                                            QStringLiteral("Preventive care"), false, 80000, 30, false, false);
    // Three procedures go in and eleven seeds are added, because seed.scaling is already there: 3
    // + 11 = 14. Matching is by id, so the inactive entry with code SC1 and its own fee stays and
    // no second one joins it.
    const DentalProcedureCatalog merged =
        DentalProcedureCatalog({scaling, procedure("b-twin"), procedure("a-twin")}).mergeMissingSeeds();
    EXPECT_EQ(merged.definitions().size(), 14);
    EXPECT_TRUE(merged.definitions().contains(scaling));
    // The twins differ in nothing but their id and went in as b, then a. Finding b-twin directly
    // after a-twin shows that the catalogue sorted them and did not keep the input order.
    const qsizetype a = std::find_if(merged.definitions().begin(), merged.definitions().end(),
                                     [](const auto& d) { return d.id() == u"a-twin"; }) - merged.definitions().begin();
    EXPECT_EQ(merged.definitions().at(a + 1).id(), QStringLiteral("b-twin"));
}

TEST(DentalProcedureCatalog, LoadingAStoredValue)
{
    // After the seeds are appended below, custom512 holds 524 entries and loads, while custom513
    // holds 513 entries without a seed and does not. The null codes keep the duplicate code rule
    // out of both.
    JsonArray custom512;
    JsonArray custom513;
    for (int i = 0; i < 513; ++i) {
        const JsonObject e = entry({{"id", QStringLiteral("custom-%1").arg(i)}, {"code", JsonValue()}});
        if (i < 512)
            custom512.append(e);
        custom513.append(e);
    }
    // The largest catalogue: 512 of the clinic's own and every seed, stored in full.
    for (const DentalProcedureDefinition& seed : DentalProcedureCatalogSeeds::seeds())
        custom512.append(entry({{"id", seed.id()}, {"code", JsonValue()}, {"name", seed.name()}}));
    const QString good = stored(JsonArray{entry()});
    // The same JSON value with one space after a colon. It parses, but it is not the canonical
    // text, and that is enough to be refused.
    QString spaced = good;
    spaced.replace(QStringLiteral("\"version\":1"), QStringLiteral("\"version\": 1"));
    // Canonical text has its keys in sorted order, so "version" ahead of "procedures" is refused
    // as well.
    const QString reordered = QStringLiteral("{\"version\":1,\"procedures\":[]}");
    // A whole number above or below 1 gives futureVersion or legacyVersion, whereas 1.0 and "1"
    // are malformed because the version must be an integer. One bad entry, an unknown key or a
    // missing key spoils the whole value. Size outranks form: 131,073 spaces are reported as
    // oversized and not as malformed. In the last row each of the 43,700 characters takes three
    // bytes in UTF-8, which makes 131,100 bytes before the rest of the text is counted.
    const std::pair<QString, Status> cases[] = {
        {good, Status::stored},
        {stored({}), Status::stored},
        {stored({}, 2), Status::futureVersion},
        {stored({}, 0), Status::legacyVersion},
        {QStringLiteral("{\"procedures\":[],\"version\":1.0}"), Status::malformed},
        {QStringLiteral("{\"procedures\":[],\"version\":\"1\"}"), Status::malformed},
        {spaced, Status::malformed},
        {reordered, Status::malformed},
        {SyncCanonicalJson::encode(JsonValue(JsonObject{{"procedures", JsonArray{}}, {"version", 1}, {"x", 1}})),
         Status::malformed},
        {QString(), Status::malformed},
        {QStringLiteral("[]"), Status::malformed},
        {QStringLiteral("{\"procedures\":[],\"version\":1"), Status::malformed},
        {stored(JsonArray{entry({{"notes", "x"}})}), Status::malformed},
        {stored(JsonArray{entry({{"code", "<absent>"}})}), Status::malformed},
        {stored(JsonArray{entry({{"active", 1}})}), Status::malformed},
        {stored(JsonArray{entry({{"name", JsonValue()}})}), Status::malformed},
        {stored(JsonArray{entry({{"default_fee_paise", JsonValue()}, {"default_duration_minutes", JsonValue()}})}),
         Status::stored},
        {stored(JsonArray{entry({{"default_duration_minutes", 1441}})}), Status::malformed},
        {stored(JsonArray{entry({{"applies_to_tooth", false}, {"applies_to_surface", true}})}), Status::malformed},
        {stored(JsonArray{entry(), entry({{"id", "pulpotomy-2"}, {"code", "d3220"}})}), Status::malformed},
        {stored(custom512), Status::stored},
        {stored(custom513), Status::malformed},
        {QString(131'073, u' '), Status::oversized},
        {QStringLiteral("{\"procedures\":[],\"version\":1,\"x\":\"") + QString(43'700, QChar(0x0915)) +
             QStringLiteral("\"}"),
         Status::oversized},  // under 131,072 code units, over 131,072 bytes
    };
    for (const auto& [text, status] : cases) {
        const DentalProcedureCatalogLoadResult r = DentalProcedureCatalogCodec::decodeStored(text);
        EXPECT_EQ(clinicalValueName(r.status), clinicalValueName(status)) << text.left(120).toStdString();
        // The yes or no check must agree with the load: true for a stored status and false for
        // each of the others.
        EXPECT_EQ(DentalProcedureCatalogCodec::isCanonicalSupported(text), status == Status::stored);
        // Whatever went wrong, the caller gets the plain seed catalogue and no part of the refused
        // text.
        if (status != Status::stored)
            EXPECT_EQ(r.catalog, DentalProcedureCatalog({}).mergeMissingSeeds());
    }

    // The stored list comes back with the seeds it lacks; its text is the catalogue's own form.
    const DentalProcedureCatalogLoadResult loaded = DentalProcedureCatalogCodec::decodeStored(good);
    // One stored procedure and the twelve seeds it lacks.
    EXPECT_EQ(loaded.catalog.definitions().size(), 13);
    // The round trip covers two things: encode must write text the loader accepts as canonical,
    // and merging seeds a second time must change nothing. Were the text refused, the seed
    // catalogue would come back with 12 entries and not 13.
    EXPECT_EQ(DentalProcedureCatalogCodec::decodeStored(DentalProcedureCatalogCodec::encode(loaded.catalog)).catalog,
              loaded.catalog);
}
