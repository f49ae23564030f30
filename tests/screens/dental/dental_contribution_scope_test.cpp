#include "screens/dental/dental_contribution_scope.h"
#include "screens/dental/dental_contribution_scopes.h"
#include "services/dental/dental_runtime_publication.h"

#include <QCoreApplication>
#include <QObject>
#include <QWidget>
#include <gtest/gtest.h>

// With no scope above, `of` answers none and `watch` its fallback; the nearest scope above wins
// over one further up.
TEST(DentalContributionScope, TheNearestScopeAboveOrTheFallback)
{
    QObject root;
    QObject* middle = new QObject(&root);
    QObject* leaf = new QObject(middle);
    QObject* other = new QObject(&root);
    const auto fallback = std::make_shared<const DentalCoreModuleContribution>();
    const auto inventoryFallback = std::make_shared<const InventoryModuleContribution>();

    EXPECT_EQ(DentalCoreContributionScope::of(leaf), nullptr);
    EXPECT_EQ(DentalCoreContributionScope::watch(leaf, fallback), fallback);
    EXPECT_EQ(InventoryContributionScope::watch(leaf, inventoryFallback), inventoryFallback);
    EXPECT_EQ(InventoryContributionScope::watch(leaf), nullptr);
    EXPECT_EQ(PatientExperienceRuntimeScope::watch(leaf), nullptr);

    const auto outer = std::make_shared<const DentalCoreModuleContribution>();
    const auto inner = std::make_shared<const DentalCoreModuleContribution>();
    DentalCoreContributionScope::place(&root, outer);
    DentalCoreContributionScope::place(middle, inner);
    EXPECT_EQ(DentalCoreContributionScope::of(leaf), inner);
    EXPECT_EQ(DentalCoreContributionScope::of(other), outer);
    EXPECT_EQ(DentalCoreContributionScope::watch(other, fallback), outer);
    // A scope of another type is no scope for this one; a scope carrying none answers none.
    EXPECT_EQ(InventoryContributionScope::watch(leaf, inventoryFallback), inventoryFallback);
    DentalContributionScope<InventoryModuleContribution>::place(&root);
    EXPECT_EQ(InventoryContributionScope::watch(leaf, inventoryFallback), nullptr);
}

// Dependants hear of a scope only when it comes to carry another object.
TEST(DentalContributionScope, DependantsHearOnlyOfAnotherObject)
{
    QObject root;
    QObject* leaf = new QObject(&root);
    const auto first = std::make_shared<const PatientExperienceRuntimeContribution>();
    DentalContributionScopeNode* node = PatientExperienceRuntimeScope::place(&root, first);
    int heard = 0;
    EXPECT_EQ(PatientExperienceRuntimeScope::watch(leaf, {}, [&] { ++heard; }), first);
    int readers = 0;
    (void)DentalCoreContributionScope::of(leaf);  // `of` makes nobody depend
    QObject::connect(node, &DentalContributionScopeNode::changed, leaf, [&] { ++readers; });

    node->publish(first);
    EXPECT_EQ(heard, 0);
    node->publish(std::make_shared<const PatientExperienceRuntimeContribution>());
    EXPECT_EQ(heard, 1);
    node->publish(nullptr);
    EXPECT_EQ(heard, 2);
    node->publish(nullptr);
    EXPECT_EQ(heard, 2);
    EXPECT_FALSE(node->updateShouldNotify(nullptr));
    EXPECT_TRUE(node->updateShouldNotify(first));
    delete leaf;  // a dependant that is gone hears nothing
    node->publish(first);
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(readers, 2);
}

// A widget that watched before it was placed (a page built, then pushed) follows the scope it is
// placed under, and the scope above it when a parent of it moves: it hears each time the
// contribution in force becomes another object, and its fallback applies again out of any scope.
TEST(DentalContributionScope, AWatchFollowsTheWidgetWhereverItIsPlaced)
{
    QWidget root;
    QWidget* navigator = new QWidget(&root);
    QWidget elsewhere;
    const auto inRoot = std::make_shared<const DentalCoreModuleContribution>();
    const auto inElsewhere = std::make_shared<const DentalCoreModuleContribution>();
    const auto own = std::make_shared<const DentalCoreModuleContribution>();
    DentalContributionScopeNode* rootScope = DentalCoreContributionScope::place(&root, inRoot);
    DentalCoreContributionScope::place(&elsewhere, inElsewhere);

    auto* holder = new QWidget;  // the page's frame, which the navigator is given
    auto* page = new QWidget(holder);
    QList<std::shared_ptr<const DentalCoreModuleContribution>> heard;
    EXPECT_EQ(DentalCoreContributionScope::watch(page, own, [&] { heard.append(DentalCoreContributionScope::watch(page, own)); }), own);

    holder->setParent(navigator);
    EXPECT_EQ(DentalCoreContributionScope::watch(page, own), inRoot);
    const auto published = std::make_shared<const DentalCoreModuleContribution>();
    rootScope->publish(published);
    rootScope->publish(published);
    holder->setParent(&elsewhere);
    holder->setParent(nullptr);
    EXPECT_EQ(heard, (QList<std::shared_ptr<const DentalCoreModuleContribution>>{inRoot, published, inElsewhere, own}));

    // Out of the tree it left, the old scope's changes reach it no more; a second watch of the
    // same type is the same dependency, not another.
    rootScope->publish(nullptr);
    EXPECT_EQ(heard.size(), 4);
    int second = 0;
    (void)DentalCoreContributionScope::watch(page, own, [&] { ++second; });
    holder->setParent(navigator);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(heard.size(), 4);
    EXPECT_EQ(DentalCoreContributionScope::watch(page, own), nullptr);
    delete holder;
}

// The thirteen scopes follow the runtime's slots: a slot's value reaches its scope and a
// publication that empties the slots empties the scopes.
TEST(DentalContributionScopes, FollowTheRuntimeSlots)
{
    DentalRuntimePublication publication;
    QObject root;
    QObject* screen = new QObject(&root);
    auto scopes = std::make_unique<DentalContributionScopes>(&root, publication);
    ASSERT_EQ(scopes->nodes().size(), 13);
    EXPECT_EQ(DentalCoreContributionScope::of(screen), nullptr);

    const auto core = std::make_shared<const DentalCoreModuleContribution>();
    const auto stock = std::make_shared<const InventoryModuleContribution>();
    int heard = 0;
    (void)DentalCoreContributionScope::watch(screen, {}, [&] { ++heard; });
    publication.slots()[0]->setValue(std::any(core));
    publication.slots()[2]->setValue(std::any(stock));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(DentalCoreContributionScope::of(screen), core);
    EXPECT_EQ(InventoryContributionScope::watch(screen), stock);
    EXPECT_EQ(heard, 1);

    publication.clear();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(DentalCoreContributionScope::of(screen), nullptr);
    EXPECT_EQ(InventoryContributionScope::watch(screen), nullptr);
    EXPECT_EQ(heard, 2);

    // Once the scopes are gone the slots no longer reach them.
    const int listeners = publication.slots()[0]->listenerCount();
    EXPECT_EQ(listeners, 1);
    scopes.reset();
    EXPECT_EQ(publication.slots()[0]->listenerCount(), 0);
}
