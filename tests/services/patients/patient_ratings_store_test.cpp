/*
 * Checks how star ratings are recorded, deleted and cleared when one patient may be stored under
 * several spellings of the chart number. Most tests drive the ratings store and then read the
 * table, the tombstone settings and the outbox directly, so they see retired rows as well as live
 * ones. Rows in older or damaged shapes are inserted by raw SQL, past the store. Other tests cover
 * whose timestamp a row carries, what a change from sync leaves out, and what happens while the
 * database is closed.
 */
#include "patient_store_fixture.h"

#include "runtime/argument_error.h"
#include "support/thrown_message.h"

using namespace patienttest;

namespace {

class PatientRatingsStoreTest : public PatientStoreTest {
protected:
    PatientRatingsStore& ratings() { return records().ratings(); }
    // Inserts a live row exactly under the given key, with no folding of aliases and no outbox
    // event, and returns its id.
    qint64 rawRating(const QString& key, int stars)
    {
        // The two fixed times are the same moment: 10:00 local time at +05:30 is 04:30 in UTC.
        db().execute(QStringLiteral("INSERT INTO star_ratings (patient_id, patient_name, patient_phone, rating, rated_at, "
                                    "updated_at) VALUES (?, 'Asha', '', ?, '2024-01-01T10:00:00', '2024-01-01T04:30:00.000Z')"),
                     {key, qint64(stars)});
        // SQLite keeps this id per connection, so it has to be read on the same one before any
        // other insert.
        return db().queryValue(QStringLiteral("SELECT last_insert_rowid()")).toInteger();
    }
    // Lists the outbox entries of one entity type as "action id" in the order they were written,
    // so a comparison checks the order too.
    QStringList events(const QString& type)
    {
        QStringList out;
        for (const auto& row : db().query(QStringLiteral("SELECT action, entity_id FROM drive_outbox WHERE entity_type = ? "
                                                         "ORDER BY rowid"),
                                          {type}))
            out << row.at(0).toText() + u' ' + row.at(1).toText();
        return out;
    }
    // The column name is joined into the SQL because a name can't be a bound parameter; pass only
    // fixed names. The cast lets the numeric rating be compared as text, and a NULL deleted_at
    // reads as an empty string.
    QString column(qint64 id, const QString& name)
    {
        return db().queryValue(QStringLiteral("SELECT CAST(") + name + QStringLiteral(" AS TEXT) FROM star_ratings WHERE id = ?"), {id}).toText();
    }
    qint64 live() { return device->count(QStringLiteral("SELECT COUNT(*) FROM star_ratings WHERE deleted_at IS NULL")); }
};

// An older row under the bare digits is retired with its tombstone and delete event; the rating
// lands under the canonical number. Recording twice keeps one row, a deleted rating is revived in
// the same row, and of two live canonical rows the lower id survives.
TEST_F(PatientRatingsStoreTest, RecordingFoldsLegacyRowsAndKeepsOneRow)
{
    const qint64 legacy = rawRating(QStringLiteral("12"), 3);
    ratings().insertRating(QStringLiteral("P12"), QStringLiteral("Asha"), QStringLiteral("919876543210"), 4);
    EXPECT_FALSE(column(legacy, QStringLiteral("deleted_at")).isEmpty());
    EXPECT_TRUE(device->setting(QStringLiteral("tombstone_rating_12")).has_value());
    // The old spelling is retired before the new one is published, so the delete of 12 must
    // precede the upsert of P12.
    EXPECT_EQ(events(QStringLiteral("rating")), (QStringList{QStringLiteral("delete 12"), QStringLiteral("upsert P12")}));
    const qint64 id = db().queryValue(QStringLiteral("SELECT id FROM star_ratings WHERE patient_id = 'P12'")).toInteger();

    ratings().insertRating(QStringLiteral("P12"), QStringLiteral("Asha"), QString(), 5);
    ratings().deleteRating(QStringLiteral("P12"));
    EXPECT_FALSE(ratings().hasRating(QStringLiteral("P12")));
    ratings().insertRating(QStringLiteral("P12"), QStringLiteral("Asha"), QString(), 2);
    // Three ratings and one deletion under P12 still leave a single row, since the count includes
    // deleted rows.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM star_ratings WHERE patient_id = 'P12'")), 1);
    EXPECT_EQ(column(id, QStringLiteral("rating")), QStringLiteral("2"));
    EXPECT_TRUE(column(id, QStringLiteral("deleted_at")).isEmpty());
    // Reviving the rating must also remove the tombstone that the deletion left, not only clear
    // deleted_at.
    EXPECT_FALSE(device->setting(QStringLiteral("tombstone_rating_P12")).has_value());
    EXPECT_TRUE(ratings().hasRating(QStringLiteral("12"))) << "any alias finds the live rating";

    // A second live row under the same canonical number gets the higher id, so the next rating
    // must land in the first row and retire this one.
    const qint64 second = rawRating(QStringLiteral("P12"), 1);
    ratings().insertRating(QStringLiteral("P12"), QStringLiteral("Asha"), QString(), 5);
    EXPECT_EQ(column(id, QStringLiteral("rating")), QStringLiteral("5"));
    EXPECT_FALSE(column(second, QStringLiteral("deleted_at")).isEmpty());
}

// The time a caller gives is the row's updated_at, locally as well as from sync; without one the
// commit's own time is used.
TEST_F(PatientRatingsStoreTest, ACallersUpdatedAtIsKept)
{
    PatientRatingsStore::InsertOptions options;
    options.updatedAt = QStringLiteral("2024-05-01T12:00:00+05:30");
    ratings().insertRating(QStringLiteral("P3"), QStringLiteral("Ravi"), QString(), 4, options);
    // The given time is converted to UTC with milliseconds: 12:00 at +05:30 becomes 06:30:00.000Z.
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT updated_at FROM star_ratings WHERE patient_id = 'P3'")).toText(),
              QStringLiteral("2024-05-01T06:30:00.000Z"));
    options.fromSync = true;
    options.updatedAt = QStringLiteral("2024-05-02T06:30:00.000Z");
    ratings().insertRating(QStringLiteral("P4"), QStringLiteral("Meera"), QString(), 4, options);
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT updated_at FROM star_ratings WHERE patient_id = 'P4'")).toText(),
              QStringLiteral("2024-05-02T06:30:00.000Z"));
    EXPECT_EQ(events(QStringLiteral("rating")), QStringList{QStringLiteral("upsert P3")}) << "from sync commits no event";

    ratings().insertRating(QStringLiteral("P5"), QStringLiteral("Kiran"), QString(), 4);
    // Sixteen characters reach as far as the minute, so the seconds may differ between the commit
    // and this check.
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT updated_at FROM star_ratings WHERE patient_id = 'P5'")).toText().left(16),
              clock->now().toIsoString().left(16));
}

// Deleting writes a tombstone and, locally, a delete event for every alias (the bare digits
// first), also where nothing was stored; clearing all retires every alias of every live row and
// the blank ones with the clinic-wide stamp, and emits no bus event.
TEST_F(PatientRatingsStoreTest, DeletingAndClearingRetireEveryAlias)
{
    ratings().insertRating(QStringLiteral("P12"), QStringLiteral("Asha"), QString(), 5);
    QStringList bus;
    auto subscription = device->bus.stream([&bus](const AppEvent& event) { bus << event.type; });
    ratings().deleteRating(QStringLiteral("P12"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(device->setting(QStringLiteral("tombstone_rating_12")).has_value());
    EXPECT_TRUE(device->setting(QStringLiteral("tombstone_rating_P12")).has_value());
    // The first entry is the upsert from recording the rating and is skipped.
    EXPECT_EQ(events(QStringLiteral("rating")).mid(1), (QStringList{QStringLiteral("delete 12"), QStringLiteral("delete P12")}));
    // One bus event for the whole deletion, although the outbox holds one entry per alias.
    EXPECT_EQ(bus, QStringList{QStringLiteral("rating_deleted")});

    db().execute(QStringLiteral("DELETE FROM drive_outbox"));
    bus.clear();
    rawRating(QStringLiteral("P5"), 4);
    // A blank id has no alias to announce. Its row is retired, but no delete event for it appears
    // in the list below.
    const qint64 blank = rawRating(QStringLiteral("  "), 2);
    ratings().deleteAllRatings();
    QCoreApplication::processEvents();
    EXPECT_EQ(live(), 0);
    // P12 is missing because it was already deleted: only rows that are live at the time of
    // clearing are announced.
    EXPECT_EQ(events(QStringLiteral("rating")), (QStringList{QStringLiteral("delete 5"), QStringLiteral("delete P5")}));
    EXPECT_EQ(events(QStringLiteral("setting")), QStringList{QStringLiteral("upsert ratings_cleared_at")});
    const auto cleared = ratings().getRatingsClearedAt();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(column(blank, QStringLiteral("deleted_at")), *cleared);
    EXPECT_TRUE(bus.isEmpty());

    // From sync without a time: now, on every live row and the setting, and no event.
    db().execute(QStringLiteral("DELETE FROM drive_outbox"));
    // Moves the clock so that the stamp of the second clearing can be told from that of the first.
    clock->set(Instant::fromMillis(1'717'100'000'000));
    rawRating(QStringLiteral("P9"), 3);
    ratings().deleteAllRatings(std::nullopt, true);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(*ratings().getRatingsClearedAt(), clock->now().toIsoString());
    EXPECT_EQ(device->outbox(), 0);
}

TEST_F(PatientRatingsStoreTest, AnEmptyIdIsRefusedEvenWithTheDatabaseClosed)
{
    device->open = false;
    // The id is checked before the database state, so a blank one throws even here, where a valid
    // one just gives false.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { ratings().hasRating(QStringLiteral(" ")); }),
              QStringLiteral("A nonempty canonical ID is required."));
    // With the database closed, recording and clearing return quietly without an exception.
    ratings().insertRating(QStringLiteral("P1"), QStringLiteral("Asha"), QString(), 4);
    ratings().deleteAllRatings();
    EXPECT_FALSE(ratings().hasRating(QStringLiteral("P1")));
    device->open = true;
    // Reopened only to count: the rating given while closed was dropped, not kept for later.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM star_ratings")), 0);
}

}  // namespace
