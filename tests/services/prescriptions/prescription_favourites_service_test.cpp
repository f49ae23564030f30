// Favourite prescriptions in their device-local setting.

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/prescriptions/prescription_favourites_service.h"

#include <gtest/gtest.h>

namespace {

// Complaint and medicine are the same for every favourite, so the name alone tells them apart. The
// empty duration and instructions come back as empty strings in the stored text.
PrescriptionFavourite named(const QString& name)
{
    PrescriptionFavourite f;
    f.name = name;
    f.complaint = QStringLiteral("Cough");
    f.medicines = {{QStringLiteral("Syrup"), QStringLiteral("5 ml"), QString(), QString()}};
    return f;
}

// Holds the setting in memory: value stays unset until a write succeeds, open answers whether the
// database is available, and failWrite makes the writer throw.
struct Store {
    std::optional<QString> value;
    bool open = true;
    bool failWrite = false;
    PrescriptionFavouritesService service() const
    {
        // The closures must write to value from a const method, which is defined here because the
        // Store objects in these tests are not const. They keep a bare pointer, so the Store must
        // outlive the service. Each call builds a new service, so what one save leaves for the
        // next passes through value.
        auto* self = const_cast<Store*>(this);
        return PrescriptionFavouritesService({[self] { return self->value; },
                                              [self](const QString& v) {
                                                  if (self->failWrite)
                                                      throw HalvyraError(QStringLiteral("Asha Rao's setting text"));
                                                  self->value = v;
                                              },
                                              [self] { return self->open; }});
    }
};

TEST(PrescriptionFavourites, SaveReplacesByFoldedNameNewestFirstAndStopsAtFifty)
{
    Store store;
    // Saves "Fav 0" to "Fav 50", 51 names for 50 places. The newest goes first and the oldest,
    // "Fav 0", falls off, so "Fav 1" ends the list.
    for (int i = 0; i < 51; ++i)
        ASSERT_TRUE(store.service().save(named(QStringLiteral("Fav %1").arg(i))));
    QList<PrescriptionFavourite> list = store.service().list();
    ASSERT_EQ(list.size(), 50);
    EXPECT_EQ(list.first().name, QStringLiteral("Fav 50"));
    EXPECT_EQ(list.last().name, QStringLiteral("Fav 1"));
    // Differs from the stored "Fav 10" only in case, so it replaces that entry and moves to the
    // front with the new spelling; the count stays at 50.
    ASSERT_TRUE(store.service().save(named(QStringLiteral("fav 10"))));
    list = store.service().list();
    EXPECT_EQ(list.size(), 50);
    EXPECT_EQ(list.first().name, QStringLiteral("fav 10"));
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& f) { return f.name.toLower() == u"fav 10"; }), 1);
    // Compares only the start, because 49 more entries follow the first one.
    EXPECT_TRUE(store.value->startsWith(QStringLiteral(
        "[{\"name\":\"fav 10\",\"complaint\":\"Cough\",\"diagnosis\":\"\",\"notes\":\"\",\"medicines\":[{\"name\":\"Syrup\","
        "\"dosage\":\"5 ml\",\"duration\":\"\",\"instructions\":\"\"}]},")));
    EXPECT_FALSE(store.service().save(named(QStringLiteral("   "))));
}

TEST(PrescriptionFavourites, DecodeSkipsWhatIsDamaged)
{
    EXPECT_TRUE(PrescriptionFavouritesService::decode(std::nullopt).isEmpty());
    // Valid JSON, but an object where a list is expected, gives an empty list just as unreadable
    // text does.
    EXPECT_TRUE(PrescriptionFavouritesService::decode(QStringLiteral("{\"name\":\"x\"}")).isEmpty());
    EXPECT_TRUE(PrescriptionFavouritesService::decode(QStringLiteral("not json")).isEmpty());
    // The blank name and the 3 are dropped. "A" is trimmed and loses the medicine that is plain
    // text, but keeps the one with an empty name and dosage 2. "B" survives with no medicines,
    // since its medicines value is not a list.
    const auto list = PrescriptionFavouritesService::decode(QStringLiteral(
        "[{\"name\":\"  \"},3,{\"name\":\" A \",\"medicines\":[\"text\",{\"name\":\"\",\"dosage\":2}]},"
        "{\"name\":\"B\",\"medicines\":{}}]"));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0).name, QStringLiteral("A"));
    ASSERT_EQ(list.at(0).medicines.size(), 1);
    EXPECT_EQ(list.at(0).medicines.first().dosage, QStringLiteral("2"));
    EXPECT_TRUE(list.at(1).medicines.isEmpty());
}

TEST(PrescriptionFavourites, AClosedDatabaseOrAFailedWriteAnswersFalseAndLogsTheTypeOnly)
{
    QStringList logged;
    // The sink holds a reference to logged, so it has to be removed before this test returns.
    DebugLog::setSink([&](const QString& line) { logged << line; });
    const bool was = DebugLog::isEnabled();
    DebugLog::setEnabled(true);
    Store closed;
    closed.open = false;
    EXPECT_FALSE(closed.service().save(named(QStringLiteral("A"))));
    EXPECT_FALSE(closed.value);
    Store failing;
    failing.failWrite = true;
    EXPECT_FALSE(failing.service().save(named(QStringLiteral("A"))));
    // Restored ahead of the ASSERT below, which returns from the test when it fails and would
    // otherwise leave the sink pointing at a dead list.
    DebugLog::setEnabled(was);
    DebugLog::setSink({});
    ASSERT_EQ(logged.size(), 2);
    // The exception's own text holds a patient's name; the log line may carry the type and nothing
    // of that text.
    EXPECT_EQ(logged.at(1), QStringLiteral("[Favourites] save failed: HalvyraError"));
}

}  // namespace
