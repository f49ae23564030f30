/*
 * Holds a validated, ordered list of dental procedures together with the built-in seed procedures.
 * The constructor checks the version, sizes, ids and active codes before it stores and sorts
 * anything, and mergeMissingSeeds goes back through it, so a merged catalog meets the same rules.
 * The seed list and its id set are each built once, on first use, and the constructor relies on
 * that set to tell custom entries from seeds.
 */
#include "services/dental/core/dental_procedure_catalog.h"

#include "runtime/format_error.h"

#include <QSet>
#include <algorithm>

DentalProcedureCatalog::DentalProcedureCatalog(const QList<DentalProcedureDefinition>& definitions, int version)
{
    if (version != 1)
        throw FormatError(QStringLiteral("dental_procedure_catalog_version_invalid"));
    qsizetype custom = 0;
    // Only ids outside the seed set use up the custom allowance; an edited definition that keeps
    // its seed id does not.
    for (const DentalProcedureDefinition& d : definitions)
        custom += DentalProcedureCatalogSeeds::isSeedId(d.id()) ? 0 : 1;
    if (definitions.size() > maximumDefinitions || custom > MaxCustomDefinitions)
        throw FormatError(QStringLiteral("dental_procedure_catalog_entries_invalid"));
    QSet<QString> ids;
    QSet<QString> activeCodes;
    for (const DentalProcedureDefinition& d : definitions) {
        if (ids.contains(d.id()))
            throw FormatError(QStringLiteral("dental_procedure_id_duplicate"));
        ids.insert(d.id());
        // Codes must be unique among active definitions only, ignoring case: active "ab1" and
        // "AB1" clash, but an inactive one may share the code. Ids are compared exactly and across
        // all definitions.
        if (d.active() && d.code()) {
            const QString code = d.code()->toUpper();
            if (activeCodes.contains(code))
                throw FormatError(QStringLiteral("dental_procedure_code_duplicate"));
            activeCodes.insert(code);
        }
    }
    _definitions = definitions;
    // Active entries come first, then lower-cased category, then name. The unique id settles ties,
    // so the order does not depend on the input order. Among the seeds, "Preventive fluoride
    // application" precedes "Scaling" within "Preventive care", and inactive "Crown" follows every
    // active entry.
    std::sort(_definitions.begin(), _definitions.end(),
              [](const DentalProcedureDefinition& a, const DentalProcedureDefinition& b) {
                  if (a.active() != b.active())
                      return a.active();
                  if (const int c = a.category().toLower().compare(b.category().toLower()); c != 0)
                      return c < 0;
                  if (const int c = a.name().toLower().compare(b.name().toLower()); c != 0)
                      return c < 0;
                  return a.id() < b.id();
              });
}

// A definition already present under a seed id is kept as it is, even if edited or inactive; only
// absent seeds are appended. This catalog is unchanged, and the new one can throw if the total
// exceeds the limit.
DentalProcedureCatalog DentalProcedureCatalog::mergeMissingSeeds() const
{
    QSet<QString> present;
    for (const DentalProcedureDefinition& d : _definitions)
        present.insert(d.id());
    QList<DentalProcedureDefinition> merged = _definitions;
    for (const DentalProcedureDefinition& seed : DentalProcedureCatalogSeeds::seeds())
        if (!present.contains(seed.id()))
            merged << seed;
    return DentalProcedureCatalog(merged);
}

const QList<DentalProcedureDefinition>& DentalProcedureCatalogSeeds::seeds()
{
    static const QList<DentalProcedureDefinition> list = [] {
        struct Seed {
            const char* id;
            const char* name;
            const char* category;
            bool active;
        };
        // The ids act as lasting keys. Changing one would make a definition stored under the old
        // id count as custom, and the merge would add the renamed seed beside it.
        static constexpr Seed rows[] = {
            {"seed.examination-consultation", "Examination/consultation", "Assessment", true},
            {"seed.intraoral-radiograph", "Intraoral radiograph", "Imaging", true},
            {"seed.scaling", "Scaling", "Preventive care", true},
            {"seed.preventive-fluoride", "Preventive fluoride application", "Preventive care", true},
            {"seed.direct-restoration", "Direct restoration", "Restorative care", true},
            {"seed.extraction", "Extraction", "Oral surgery", true},
            {"seed.root-canal-treatment", "Root canal treatment", "Endodontic care", false},
            {"seed.crown", "Crown", "Prosthodontic care", false},
            {"seed.bridge-unit", "Bridge unit", "Prosthodontic care", false},
            {"seed.removable-denture", "Removable denture", "Prosthodontic care", false},
            {"seed.implant-placeholder", "Implant consultation/procedure placeholder", "Implant care", false},
            {"seed.other", "Other dental procedure", "Other", true},
        };
        QList<DentalProcedureDefinition> out;
        for (const Seed& s : rows)
            out << DentalProcedureDefinition(QString::fromLatin1(s.id), std::nullopt, QString::fromLatin1(s.name),
                                             QString::fromLatin1(s.category), s.active, std::nullopt, std::nullopt,
                                             false, false);
        return out;
    }();
    return list;
}

bool DentalProcedureCatalogSeeds::isSeedId(const QString& id)
{
    // Built from the seed list itself, so a new row in the table is recognised here without a
    // second edit.
    static const QSet<QString> ids = [] {
        QSet<QString> out;
        for (const DentalProcedureDefinition& d : seeds())
            out.insert(d.id());
        return out;
    }();
    return ids.contains(id);
}
