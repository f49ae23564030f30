/*
 * Checks the module registry at three levels: the built-in catalogue, the validation of arbitrary
 * definition lists, and the validation of enabled states against the catalogue. Both validators
 * return a list of problem strings, empty when nothing is wrong, while looking up an unknown
 * module throws. Small helpers build ids and definitions so that the tables stay readable. The
 * lists are compared whole, so the order of the problems counts as well as their text.
 */
#include "runtime/argument_error.h"
#include "services/dental/dental_module_registry.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

DentalModuleId id(const char* text) { return {QString::fromLatin1(text)}; }

// Sets only the id, pack and dependencies; the versions stay at their defaults, which must be
// valid for the rows that expect no version problem.
DentalModuleDefinition module(const char* name, std::initializer_list<const char*> dependencies, const char* pack = "specialty")
{
    DentalModuleDefinition d;
    d.id = id(name);
    d.pack = QString::fromLatin1(pack);
    for (const char* dependency : dependencies)
        d.dependencies.append(id(dependency));
    return d;
}

} // namespace

TEST(DentalModuleRegistry, TheCatalogueIsSound)
{
    const auto& all = DentalModuleRegistry::all();
    // ASSERT ends the test on a wrong size, so first() and last() are never called on an empty
    // list.
    ASSERT_EQ(all.size(), 34);
    EXPECT_EQ(all.first().id, id("platform.clinical_resources"));
    EXPECT_EQ(all.last().id, id("support.offline"));
    EXPECT_TRUE(DentalModuleRegistry::validate().isEmpty());
    EXPECT_EQ(DentalModuleRegistry::require(id("dental.finance")).minimumVersion, 3);
    EXPECT_EQ(DentalModuleRegistry::require(id("dental.finance")).version, 3);
    EXPECT_FALSE(DentalModuleRegistry::require(id("dental.modules")).clinicSelectable);
    // QList equality is ordered, so a definition listing windows before android would fail.
    const QList<DentalModulePlatform> both{DentalModulePlatform::android, DentalModulePlatform::windows};
    for (const DentalModuleDefinition& definition : all) {
        EXPECT_EQ(definition.platforms, both) << definition.id.value.toStdString();
        EXPECT_TRUE(definition.navigationContributions.isEmpty());
        EXPECT_TRUE(definition.backgroundWork.isEmpty());
    }
    EXPECT_EQ(thrownMessage<ArgumentError>([] { DentalModuleRegistry::require(id("dental.nothing")); }),
              QStringLiteral("Unknown dental module"));
}

TEST(DentalModuleRegistry, DefinitionProblems)
{
    DentalModuleDefinition badVersion = module("dental.lab", {});
    badVersion.minimumVersion = 0;
    struct Case {
        const char* name;
        QList<DentalModuleDefinition> definitions;
        QStringList problems;
    };
    // The two-module cycle yields a single problem that names neither module. In the third row the
    // id " " counts as empty, yet it is reported untrimmed, hence the space after "empty-pack:".
    // The same row shows that dental.core does not accept the pack "specialty", though x does.
    const QList<Case> cases{
        {"cycle", {module("a", {"b"}), module("b", {"a"})}, {QStringLiteral("dependency-cycle")}},
        {"unknown dependency", {module("a", {"ghost"})}, {QStringLiteral("unknown-dependency:a:ghost")}},
        {"duplicate, empty, pack",
         {module("x", {}), module("x", {}), module(" ", {}, ""), module("dental.core", {}, "specialty")},
         {QStringLiteral("duplicate-module:x"), QStringLiteral("empty-module-id"), QStringLiteral("empty-pack: "),
          QStringLiteral("inconsistent-pack:dental.core")}},
        {"version", {badVersion}, {QStringLiteral("invalid-version:dental.lab")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DentalModuleRegistry::validateDefinitions(c.definitions), c.problems) << c.name;
}

TEST(DentalModuleRegistry, StateMapsAgainstTheCatalogue)
{
    using S = DentalModuleState;
    const auto check = [](bool dentalMode, DentalModuleRegistry::StateMap states) {
        return DentalModuleRegistry::validateEnabledStates(dentalMode, states);
    };
    EXPECT_TRUE(check(false, {}).isEmpty());
    EXPECT_TRUE(check(true, {}).isEmpty());
    // dental.modules is absent from the map, yet dental.core's dependency on it is met because
    // dental mode is on.
    EXPECT_TRUE(check(true, {{id("dental.core"), S::enabled}}).isEmpty());
    // With dental mode off the same map gives two problems, one for the mode itself and one
    // because dental.modules now counts as disabled. The extra parentheses keep the macro from
    // splitting the list at its comma.
    EXPECT_EQ(check(false, {{id("dental.core"), S::enabled}}),
              (QStringList{QStringLiteral("dental-mode-disabled:dental.core"),
                           QStringLiteral("dependency-disabled:dental.core:dental.modules")}));
    // Dental mode does not stand in for dental.operations: left out of the map, it counts as
    // disabled.
    EXPECT_EQ(check(true, {{id("dental.providers"), S::enabled}}),
              QStringList{QStringLiteral("dependency-disabled:dental.providers:dental.operations")});
    EXPECT_TRUE(check(true, {{id("dental.operations"), S::enabled}, {id("dental.core"), S::enabled},
                             {id("dental.providers"), S::enabled}})
                    .isEmpty());
    // An id outside the catalogue is reported even when its state is disabled.
    EXPECT_EQ(check(true, {{id("dental.modules"), S::readOnly}, {id("elsewhere"), S::disabled}}),
              (QStringList{QStringLiteral("nonselectable-state:dental.modules"), QStringLiteral("unknown-state:elsewhere")}));
    // Read-only and disabled states are never checked against dependencies or dental mode.
    EXPECT_TRUE(check(false, {{id("dental.providers"), S::readOnly}, {id("dental.kiosk"), S::disabled}}).isEmpty());
}
