/*
 * Builds the module catalogue from one static table and checks definitions and state maps against
 * it. The table feeds both the definitions handed out and the id-to-pack map that the definition
 * check compares with, so a module is added or changed in one place. Checks collect problems as
 * strings instead of stopping at the first, and the state check begins with the catalogue's own
 * problems, so an unsound catalogue makes every state map fail. The tables are built on first use
 * and not changed afterwards.
 */
#include "services/dental/dental_module_registry.h"

#include "runtime/argument_error.h"
#include "runtime/text_utils.h"

#include <QHash>
#include <QSet>
#include <functional>
#include <vector>

namespace {

// One catalogue entry in literal form. `minimumVersion` fills both version fields of the
// definition, and `clinicSelectable` decides whether the module may appear in a state map at all.
struct ModuleRow {
    const char* id;
    const char* pack;
    // Owned by the row: an initializer list's array would end with the braces that made it,
    // before the list of rows is read.
    std::vector<const char*> dependencies;
    bool clinicSelectable;
    int minimumVersion;
};

// A function static, so the tables derived from it can be built at any moment without depending on
// the initialization order of globals. Row order is the order of `all()` and thus of the problems
// reported for the catalogue.
const QList<ModuleRow>& moduleRows()
{
    static const QList<ModuleRow> rows{
        {"platform.clinical_resources", "foundation", {}, false, 1},
        {"dental.modules", "foundation", {"platform.clinical_resources"}, false, 1},
        {"dental.core", "core", {"dental.modules"}, true, 1},
        {"dental.periodontal", "periodontal", {"dental.core"}, true, 1},
        {"dental.prevention", "periodontal", {"dental.core"}, true, 1},
        {"dental.speech_input", "periodontal", {"dental.periodontal"}, true, 1},
        {"dental.imaging_advanced", "imaging", {"dental.core"}, true, 1},
        {"dental.neutral_3d", "imaging", {"dental.imaging_advanced"}, true, 1},
        {"dental.lab", "specialty", {"dental.core"}, true, 1},
        {"dental.implant", "specialty", {"dental.core"}, true, 1},
        {"dental.endodontic", "specialty", {"dental.core"}, true, 1},
        {"dental.orthodontic", "specialty", {"dental.core"}, true, 1},
        {"dental.paediatric", "specialty", {"dental.core"}, true, 1},
        {"dental.surgery_pathology", "specialty", {"dental.core"}, true, 1},
        {"dental.prosthodontic", "specialty", {"dental.core"}, true, 1},
        {"dental.operations", "operations", {"dental.core"}, true, 1},
        {"dental.providers", "operations", {"dental.operations"}, true, 1},
        {"dental.operatories", "operations", {"dental.operations", "dental.providers"}, true, 1},
        {"dental.tasks", "operations", {"dental.operations"}, true, 1},
        {"dental.referrals", "operations", {"dental.tasks"}, true, 1},
        {"dental.inventory", "inventory", {"dental.modules"}, true, 1},
        {"dental.purchasing", "inventory", {"dental.inventory"}, true, 1},
        {"dental.sterilization", "inventory", {"dental.inventory"}, true, 1},
        {"dental.relationships", "patient_experience", {"dental.core"}, true, 1},
        {"dental.education", "patient_experience", {"dental.core"}, true, 1},
        {"dental.messaging", "patient_experience", {"dental.core"}, true, 1},
        {"dental.kiosk", "patient_experience", {"dental.relationships", "dental.operations"}, true, 1},
        {"dental.finance", "finance", {"dental.core"}, true, 3},
        {"dental.analytics", "finance", {"dental.finance"}, true, 1},
        {"dental.migration", "portability", {"dental.modules"}, true, 1},
        {"clinic.health", "portability", {"dental.modules"}, true, 1},
        {"sync.convergence", "portability", {"dental.modules"}, true, 1},
        {"backup.v2", "portability", {"dental.modules"}, true, 1},
        {"support.offline", "portability", {"dental.modules"}, true, 1},
    };
    return rows;
}

// Pack by module id, taken from the rows. Definitions from `all()` agree with it by construction;
// the comparison matters for lists passed in from elsewhere.
const QHash<QString, QString>& expectedPacks()
{
    static const QHash<QString, QString> packs = [] {
        QHash<QString, QString> h;
        for (const ModuleRow& row : moduleRows())
            h.insert(QString::fromLatin1(row.id), QString::fromLatin1(row.pack));
        return h;
    }();
    return packs;
}

} // namespace

const QList<DentalModuleDefinition>& DentalModuleRegistry::all()
{
    static const QList<DentalModuleDefinition> definitions = [] {
        QList<DentalModuleDefinition> list;
        for (const ModuleRow& row : moduleRows()) {
            DentalModuleDefinition d;
            d.id = {QString::fromLatin1(row.id)};
            d.pack = QString::fromLatin1(row.pack);
            // Both versions come from the same column: `dental.finance` gets 3 and 3, every other
            // row 1 and 1.
            d.version = d.minimumVersion = row.minimumVersion;
            for (const char* dependency : row.dependencies)
                d.dependencies.append({QString::fromLatin1(dependency)});
            d.clinicSelectable = row.clinicSelectable;
            list.append(std::move(d));
        }
        return list;
    }();
    return definitions;
}

QStringList DentalModuleRegistry::validate() { return validateDefinitions(all()); }

// Works in three passes: each definition by itself, then the dependencies, then cycles. The later
// passes need the complete id map, because a definition may depend on one that comes after it in
// the list.
QStringList DentalModuleRegistry::validateDefinitions(const QList<DentalModuleDefinition>& definitions)
{
    QStringList problems;
    QList<QString> order;  // first insertion order of the id map
    // The pointers refer into `definitions`, which must stay unchanged for the length of the call.
    QHash<QString, const DentalModuleDefinition*> byId;
    for (const auto& d : definitions) {
        const QString& id = d.id.value;
        if (TextUtils::trim(id).isEmpty())
            problems << QStringLiteral("empty-module-id");
        if (byId.contains(id))
            problems << QStringLiteral("duplicate-module:") + id;
        else
            order << id;
        // With a duplicate id the later definition replaces the earlier one here, while `order`
        // keeps the id once at its first position. Dependencies and cycles are then judged by the
        // last definition alone, and each is reported once per id.
        byId.insert(id, &d);
        if (TextUtils::trim(d.pack).isEmpty())
            problems << QStringLiteral("empty-pack:") + id;
        // An id outside the catalogue has no expected pack and passes this check.
        if (const auto it = expectedPacks().constFind(id); it != expectedPacks().constEnd() && *it != d.pack)
            problems << QStringLiteral("inconsistent-pack:") + id;
        if (d.version < 1 || d.minimumVersion < 1)
            problems << QStringLiteral("invalid-version:") + id;
    }
    for (const QString& id : order)
        for (const DentalModuleId& dependency : byId.value(id)->dependencies)
            if (!byId.contains(dependency.value))
                problems << QStringLiteral("unknown-dependency:") + id + u':' + dependency.value;
    // Depth-first search with two sets: `onPath` holds the chain now being followed, `visited`
    // every id ever entered. If a needs b and b needs a, visiting a, then b, then a again finds a
    // on the path: a cycle. If a needs b and c and both need d, the second arrival at d finds it
    // visited but off the path, which is no cycle.
    QSet<QString> onPath;
    QSet<QString> visited;
    const std::function<bool(const QString&)> visit = [&](const QString& id) {
        // This must come before the `visited` test, since an id on the path is also visited and a
        // cycle would otherwise be taken for finished work.
        if (onPath.contains(id))
            return true;
        if (visited.contains(id))
            return false;
        visited.insert(id);
        onPath.insert(id);
        // Unknown dependencies are skipped, as they have no definition to follow; the pass above
        // has already reported them.
        for (const DentalModuleId& dependency : byId.value(id)->dependencies)
            if (byId.contains(dependency.value) && visit(dependency.value))
                return true;
        onPath.remove(id);
        return false;
    };
    // One cycle is enough for the report. Stopping here also matters because a search that found a
    // cycle leaves its ids in `onPath`.
    for (const QString& id : order) {
        if (visit(id)) {
            problems << QStringLiteral("dependency-cycle");
            break;
        }
    }
    return problems;
}

// These are the two rows that are not clinic selectable. The ids are written out here, so a
// further foundation row in the table also needs an entry in this test.
bool DentalModuleRegistry::isFoundation(const DentalModuleId& id)
{
    return id.value == u"platform.clinical_resources" || id.value == u"dental.modules";
}

QStringList DentalModuleRegistry::validateEnabledStates(bool dentalMode, const StateMap& states)
{
    QStringList problems = validate();
    // Gives the first entry for an id, or none when the map lacks it; a missing module thus counts
    // as not enabled.
    const auto stateOf = [&](const DentalModuleId& id) -> std::optional<DentalModuleState> {
        for (const auto& [key, state] : states)
            if (key == id)
                return state;
        return std::nullopt;
    };
    for (const auto& [id, state] : states) {
        const DentalModuleDefinition* definition = nullptr;
        for (const auto& d : all())
            if (d.id == id) {
                definition = &d;
                break;
            }
        if (!definition) {
            problems << QStringLiteral("unknown-state:") + id.value;
        } else if (!definition->clinicSelectable) {
            // Reported whatever the state is, so even a disabled entry for a foundation module is
            // a problem.
            problems << QStringLiteral("nonselectable-state:") + id.value;
        } else if (state == DentalModuleState::enabled) {
            // Only enabled modules are held to the mode and to their dependencies. `dental.core`
            // enabled alone without dental mode gives two problems:
            // `dental-mode-disabled:dental.core` and
            // `dependency-disabled:dental.core:dental.modules`.
            if (!dentalMode)
                problems << QStringLiteral("dental-mode-disabled:") + id.value;
            for (const DentalModuleId& dependency : definition->dependencies) {
                // Foundation modules cannot be listed without a problem, so dental mode itself
                // stands for them; without this exemption `dental.core` could never be enabled.
                if (dentalMode && isFoundation(dependency))
                    continue;
                // Only direct dependencies are looked at; deeper ones are covered when the
                // dependency's own entry is checked. A read-only dependency does not count as
                // enabled.
                if (stateOf(dependency) != DentalModuleState::enabled)
                    problems << QStringLiteral("dependency-disabled:") + id.value + u':' + dependency.value;
            }
        }
    }
    return problems;
}

// The reference points into the static catalogue and stays valid while the program runs.
const DentalModuleDefinition& DentalModuleRegistry::require(const DentalModuleId& id)
{
    for (const auto& d : all())
        if (d.id == id)
            return d;
    throw ArgumentError(QStringLiteral("id"), QStringLiteral("Unknown dental module"), id.value);
}
