#include "sync_apply_test_support.h"

#include "services/sync/sync_apply_domain_writer.h"
#include "services/sync/sync_current_record_reader.h"
#include "services/sync/sync_drive_outbox.h"
#include "services/sync/sync_drive_watermark.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_exact_history.h"
#include "services/sync/sync_field_merge.h"
#include "services/sync/sync_full_outbox_seed.h"
#include "runtime/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace applytest;
using T = SyncEntityType;

namespace {

// One clinic device whose staff edit patient P1 through the event store, as the patient store
// does: the stored record with some fields changed, written whole.
struct Device {
    Device(DatabaseFactory& factory, const QString& path, const QString& id)
        : h(factory, path, false, id), wall(std::make_shared<SettableClock>(kNow)), store(h.db, id, kTenant, wall),
          writer(kTenant, {kTenant}, [this] { return h.clock->now().toIsoString(); }, LocalDbSyncDomainRecords::make())
    {
        h.db->execute(QStringLiteral("PRAGMA synchronous = OFF"));
    }

    // The stored record with the changes, at the version v.
    SyncEventRecord changed(const QList<std::pair<QString, JsonValue>>& changes, const SyncVersion& v)
    {
        const auto current = SyncCurrentRecordReader::read(*h.db, T::patient, QStringLiteral("P1"));
        JsonObject p = current ? current->payload : patient(QStringLiteral("P1"), QStringLiteral("Ananya"), v).payload();
        for (const auto& [k, value] : changes)
            p.insert(k, value);
        p.insert(QStringLiteral("updated_at"), iso(v));
        return record(T::patient, QStringLiteral("P1"), SyncAction::upsert, v, p);
    }

    SyncEventRecord edit(int second, const QList<std::pair<QString, JsonValue>>& changes)
    {
        wall->set(Instant::fromMicros(kNow.micros() + std::int64_t(second) * 1'000'000));
        const auto result = store.commitMutationWithEvents<int>(
            SyncAction::upsert, QStringLiteral("P1"), T::patient,
            [&](const int&, const SyncVersion&) {
                return SyncCurrentRecordReader::read(*h.db, T::patient, QStringLiteral("P1"))->payload;
            },
            [&](Database& tx, const SyncVersion& v) {
                const SyncEventRecord r = changed(changes, v);
                const SyncValidatedEvent e{r, QString(),
                                           SyncPayloadContracts::decodeForStorage(r.action(), r.entityType(), r.payload()),
                                           std::nullopt};
                writer.upsert(tx, e, SyncApplyLedger::logicalIdentity(T::patient, QStringLiteral("P1")));
                return 0;
            });
        EXPECT_EQ(result.events.size(), 1);
        return result.events.first();
    }

    QString field(const QString& name)
    {
        return h.text(QStringLiteral("SELECT CAST(") + name + QStringLiteral(" AS TEXT) FROM patients WHERE patient_number = 'P1'"));
    }
    QStringList overwritten()
    {
        QStringList out;
        for (const SqlRow& r : h.db->query(QStringLiteral("SELECT overwritten_values FROM sync_field_conflicts ORDER BY 1")))
            out.append(r.at(0).toText());
        return out;
    }

    Harness h;
    std::shared_ptr<SettableClock> wall;
    SyncEventStore store;
    SyncApplyDomainWriter writer;
};

struct Edit {
    int device;  // 0 = dev-a, 1 = dev-b, 2 = dev-c
    int second;
    QList<std::pair<QString, JsonValue>> changes;
    // Made by a device of an earlier build: no field versions, the whole record.
    bool earlierBuild = false;
    // The edit (index) this device took in before making its own; -1: none.
    int seen = -1;
};

struct Case {
    const char* name;
    QList<Edit> edits;
    QList<std::pair<QString, QString>> expected;
    // The overwritten values each device keeps for the administrator whatever the delivery
    // order (a device may keep more: a concurrent change it held that another overwrote).
    QList<QStringList> overwritten;
    // No device keeps anything: no change was made over another unseen.
    bool nothingOverwritten = false;
};

// The merge rule: three devices, P1 registered on dev-a and known to all, then edits made
// apart and delivered to every device in every order. Different fields all survive; the same
// field goes to the newer edit, and a device whose unseen change was overwritten keeps it for
// the administrator; a group of fields moves as one; an earlier build's edit is whole.
TEST(SyncFieldMerge, EditsMadeApartMergeAlikeInEveryOrder)
{
    using F = std::pair<QString, JsonValue>;
    const QString mobile = QStringLiteral("mobile_number"), city = QStringLiteral("city"),
                  name = QStringLiteral("patient_name"), dob = QStringLiteral("date_of_birth"),
                  age = QStringLiteral("age");
    const QList<Case> cases = {
        {"different fields",
         {{0, 10, {F{mobile, "919000000001"}}}, {1, 20, {F{city, "Nashik"}}}},
         {{mobile, "919000000001"}, {city, "Nashik"}, {name, "Ananya"}},
         {{}, {}, {}},
         true},
        {"three fields on three devices",
         {{0, 30, {F{mobile, "919000000001"}}}, {1, 20, {F{city, "Nashik"}}}, {2, 10, {F{name, "Ananya Rao"}}}},
         {{mobile, "919000000001"}, {city, "Nashik"}, {name, "Ananya Rao"}},
         {{}, {}, {}},
         true},
        {"same field: the newer edit wins, the device it overwrote keeps its value",
         {{0, 10, {F{mobile, "919000000001"}}}, {1, 20, {F{mobile, "919000000002"}, F{city, "Nashik"}}}},
         {{mobile, "919000000002"}, {city, "Nashik"}},
         {{QStringLiteral("{\"mobile_number\":\"919000000001\"}")}, {}, {}}},
        {"same field on all three, and one different",
         {{0, 30, {F{mobile, "919000000003"}}}, {1, 20, {F{mobile, "919000000002"}}}, {2, 10, {F{mobile, "919000000001"}, F{name, "Ananya Rao"}}}},
         {{mobile, "919000000003"}, {name, "Ananya Rao"}, {city, "Pune"}},
         {{}, {QStringLiteral("{\"mobile_number\":\"919000000002\"}")}, {QStringLiteral("{\"mobile_number\":\"919000000001\"}")}}},
        {"an edit made after seeing the other overwrites it without a record",
         {{0, 10, {F{mobile, "919000000001"}}}, {1, 20, {F{mobile, "919000000002"}}, false, 0}},
         {{mobile, "919000000002"}},
         {{}, {}, {}},
         true},
        {"a group moves as one",
         {{0, 10, {F{dob, "1990-01-01"}, F{age, 34}}}, {1, 20, {F{age, 40}}}, {2, 15, {F{city, "Nashik"}}}},
         {{dob, QString()}, {age, "40"}, {city, "Nashik"}},
         {{QStringLiteral("{\"age\":\"34\",\"date_of_birth\":\"1990-01-01\"}")}, {}, {}}},
        {"an earlier build's newer edit is the whole record",
         {{0, 10, {F{mobile, "919000000001"}}}, {1, 20, {F{city, "Nashik"}}, true}},
         {{mobile, "919876543210"}, {city, "Nashik"}},
         {{}, {}, {}}},
        {"an earlier build's older edit keeps the fields it is newer in",
         {{0, 20, {F{mobile, "919000000001"}}}, {1, 10, {F{city, "Nashik"}}, true}},
         {{mobile, "919000000001"}, {city, "Nashik"}},
         {{}, {}, {}}},
    };
    QTemporaryDir dir;
    DatabaseFactory factory;
    int n = 0;
    for (const Case& c : cases) {
        // Every order of delivery, three at a time: each device of a clinic takes another.
        QList<QList<int>> orders;
        QList<int> order;
        for (int i = 0; i < c.edits.size(); ++i)
            order.append(i);
        do
            orders.append(order);
        while (std::next_permutation(order.begin(), order.end()));
        QString reference;
        for (qsizetype first = 0; first < orders.size(); first += 3) {
            std::vector<std::unique_ptr<Device>> devices;
            for (const char* id : {"dev-a", "dev-b", "dev-c"})
                devices.push_back(std::make_unique<Device>(
                    factory, dir.filePath(QStringLiteral("%1-%2.db").arg(n).arg(QString::fromLatin1(id))),
                    QString::fromLatin1(id)));
            ++n;
            const SyncEventRecord registered = devices[0]->edit(1, {});
            for (int d = 1; d < 3; ++d)
                ASSERT_EQ(devices[d]->h.receive(registered).outcome(), SyncApplyOutcome::applied) << c.name;
            QList<SyncEventRecord> made;
            for (const Edit& e : c.edits) {
                Device& d = *devices[size_t(e.device)];
                if (e.seen >= 0)
                    d.h.receive(made.at(e.seen));
                if (!e.earlierBuild) {
                    made.append(d.edit(e.second, e.changes));
                    continue;
                }
                const SyncEventRecord whole = d.changed(
                    e.changes, versionAt(std::int64_t(e.second) * 1'000'000, d.h.localId));
                ASSERT_FALSE(whole.payload().contains(SyncFieldMerge::kMember));
                d.h.receive(whole);
                made.append(whole);
            }
            for (int d = 0; d < 3; ++d)
                for (int i : orders.at((first + d) % orders.size()))
                    if (c.edits.at(i).device != d || c.edits.at(i).earlierBuild)
                        EXPECT_NE(devices[size_t(d)]->h.receive(made.at(i)).outcome(), SyncApplyOutcome::quarantined)
                            << c.name;
            for (int d = 0; d < 3; ++d) {
                Device& device = *devices[size_t(d)];
                for (const auto& [f, value] : c.expected)
                    EXPECT_EQ(device.field(f), value) << c.name << " device " << d << " field " << f.toStdString();
                const QStringList kept = device.overwritten();
                for (const QString& value : c.overwritten.at(d))
                    EXPECT_TRUE(kept.contains(value)) << c.name << " device " << d << " lacks " << value.toStdString();
                if (c.nothingOverwritten)
                    EXPECT_EQ(kept, QStringList()) << c.name << " device " << d;
                const QString dumped = dump(*device.h.db);
                if (reference.isEmpty())
                    reference = dumped;
                else
                    EXPECT_EQ(dumped, reference) << c.name << " device " << d;
            }
        }
    }
}

// What peers and stored events rely on: the member is an optional payload member that the
// payload contract of every build passes over, so the stored values, the envelope and the
// event id are those of the same record without it; a malformed member is refused.
TEST(SyncFieldMerge, TheMemberIsInvisibleToThePayloadContractAndCheckedByTheEngine)
{
    const SyncVersion v = versionAt(5'000'000, QStringLiteral("dev-b"));
    const SyncVersion older = versionAt(1'000'000, QStringLiteral("dev-a"));
    const SyncEventRecord plain = patient(QStringLiteral("P1"), QStringLiteral("Ananya"), v);
    JsonObject withMember = plain.payload();
    withMember.insert(SyncFieldMerge::kMember,
                      JsonObject{{"base", older.encode()},
                                 {"fields", JsonObject{{older.encode(), JsonArray{"city", "mobile_number"}}}}});
    const SyncEventRecord merged = record(T::patient, QStringLiteral("P1"), SyncAction::upsert, v, withMember);
    EXPECT_EQ(merged.id(), plain.id());
    EXPECT_EQ(SyncPayloadContracts::decodeForStorage(SyncAction::upsert, T::patient, withMember),
              SyncPayloadContracts::decodeForStorage(SyncAction::upsert, T::patient, plain.payload()));
    const SyncEventRecord decoded = SyncEventCodec::decodeV2(JsonValue(SyncEventCodec::encodeV2(merged)), {kTenant});
    EXPECT_EQ(decoded.payload(), merged.payload());
    const auto claims = SyncFieldMerge::claimsOf(merged);
    EXPECT_EQ(claims.at(QStringLiteral("city")), older);
    EXPECT_EQ(claims.at(QStringLiteral("patient_name")), v);
    EXPECT_EQ(SyncFieldMerge::claimsOf(plain).at(QStringLiteral("city")), v);

    struct Bad {
        const char* why;
        JsonValue member;
    };
    const QList<Bad> bad = {
        {"not an object", JsonValue("x")},
        {"unknown key", JsonObject{{"extra", 1}}},
        {"base not below the event", JsonObject{{"base", v.encode()}}},
        {"version not canonical", JsonObject{{"fields", JsonObject{{"01-0-dev-a", JsonArray{"city"}}}}}},
        {"unknown field", JsonObject{{"fields", JsonObject{{older.encode(), JsonArray{"shoe_size"}}}}}},
        {"id field", JsonObject{{"fields", JsonObject{{older.encode(), JsonArray{"patient_number"}}}}}},
        {"a group split", JsonObject{{"fields", JsonObject{{older.encode(), JsonArray{"age"}}}}}},
        {"a field twice",
         JsonObject{{"fields", JsonObject{{older.encode(), JsonArray{"city"}},
                                          {versionAt(2'000'000, QStringLiteral("dev-a")).encode(), JsonArray{"city"}}}}}},
    };
    QTemporaryDir dir;
    DatabaseFactory factory;
    Harness h(factory, dir.filePath(QStringLiteral("bad.db")));
    for (const Bad& b : bad) {
        JsonObject p = plain.payload();
        p.insert(SyncFieldMerge::kMember, b.member);
        const SyncApplyResult result = h.apply(record(T::patient, QStringLiteral("P1"), SyncAction::upsert, v, p));
        EXPECT_EQ(result.outcome(), SyncApplyOutcome::quarantined) << b.why;
        EXPECT_EQ(result.errorCode().value_or(QString()), u"sync_merge_invalid") << b.why;
    }
    EXPECT_EQ(h.count(QStringLiteral("SELECT COUNT(*) FROM patients")), 0);
}

// A field change that an older edit brings to a record deleted since is kept under the delete,
// as on a device that took the edit before the delete; a newer upsert revives the merged row.
TEST(SyncFieldMerge, AnOlderFieldChangeIsKeptUnderADeleteAndInTheRevivedRecord)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    Device a(factory, dir.filePath(QStringLiteral("a.db")), QStringLiteral("dev-a"));
    Device b(factory, dir.filePath(QStringLiteral("b.db")), QStringLiteral("dev-b"));
    Device c(factory, dir.filePath(QStringLiteral("c.db")), QStringLiteral("dev-c"));
    const SyncEventRecord registered = a.edit(1, {});
    b.h.receive(registered);
    c.h.receive(registered);
    const SyncEventRecord mobile = a.edit(10, {{QStringLiteral("mobile_number"), "9000000001"}});
    const SyncEventRecord city = b.edit(20, {{QStringLiteral("city"), "Nashik"}});
    const SyncEventRecord gone = removal(T::patient, QStringLiteral("P1"), versionAt(30'000'000, QStringLiteral("dev-c")));
    c.h.receive(gone);
    // dev-c: the delete, then the two edits (older than it); dev-b: the edit of dev-a, then the delete.
    c.h.receive(city);
    c.h.receive(mobile);
    b.h.receive(mobile);
    b.h.receive(gone);
    for (Device* d : {&b, &c}) {
        EXPECT_EQ(d->field(QStringLiteral("mobile_number")), u"919000000001");
        EXPECT_EQ(d->field(QStringLiteral("city")), u"Nashik");
        EXPECT_FALSE(d->field(QStringLiteral("deleted_at")).isEmpty());
    }
    EXPECT_EQ(dump(*b.h.db), dump(*c.h.db));
}

// A merged record's history besides its last event: the older edit that one of its fields is at
// stays in the outbox through the daily cleaning and is seeded again with the last event, so a
// device that takes only what the seed queues ends with both changes.
TEST(SyncFieldMerge, TheEditAMergedFieldIsAtStaysInTheHistoryAndIsSeededAgain)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    Device a(factory, dir.filePath(QStringLiteral("a.db")), QStringLiteral("dev-a"));
    Device b(factory, dir.filePath(QStringLiteral("b.db")), QStringLiteral("dev-b"));
    Device late(factory, dir.filePath(QStringLiteral("late.db")), QStringLiteral("dev-d"));
    const auto take = [](Device& d, const SyncEventRecord& r) {
        return d.h.engine->apply(r, SyncApplyPolicy::versioned, SyncExactHistory::retaining(r)).outcome();
    };
    const SyncEventRecord registered = a.edit(1, {});
    ASSERT_EQ(take(b, registered), SyncApplyOutcome::applied);
    const SyncEventRecord mobile = a.edit(10, {{QStringLiteral("mobile_number"), "9000000001"}});
    const SyncEventRecord city = b.edit(20, {{QStringLiteral("city"), "Nashik"}});
    // Older than dev-b's own last event, newer in the mobile number: written, and kept.
    ASSERT_EQ(take(b, mobile), SyncApplyOutcome::applied);
    EXPECT_EQ(b.field(QStringLiteral("mobile_number")), u"919000000001");
    EXPECT_EQ(b.field(QStringLiteral("city")), u"Nashik");

    QStringList ids;
    for (const SqlRow& r : b.h.db->query(QStringLiteral("SELECT id FROM drive_outbox")))
        ids << r.at(0).toText();
    SyncDriveOutbox::markUploaded(*b.h.db, ids, kNow, kTenant);
    SyncDriveOutbox::cleanUploaded(*b.h.db, Instant::fromMicros(kNow.micros() + 3 * 86'400'000'000LL));
    const auto held = [&](const SyncEventRecord& r) {
        return b.h.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE id = ?"), {r.id()}) == 1;
    };
    EXPECT_TRUE(held(city));
    EXPECT_TRUE(held(mobile));
    EXPECT_FALSE(held(registered));  // every field it is at is carried by the last event

    SyncDriveWatermark::forget(*b.h.db);
    const SyncFullSeedReport seed = SyncFullOutboxSeed::run(*b.h.db, {kTenant});
    EXPECT_TRUE(seed.isComplete());
    EXPECT_EQ(seed.enqueued.value(QStringLiteral("patient")), 2);
    int taken = 0;
    for (const SqlRow& r : b.h.db->query(QStringLiteral("SELECT id, entity_type, entity_id, action, version, "
                                                        "source_device_id, payload FROM drive_outbox WHERE status = "
                                                        "'pending' ORDER BY version DESC"))) {
        const SyncVersion v = SyncVersion::parse(r.at(4).toText());
        const SyncEventRecord e(r.at(0).toText(), SyncEntityType::parse(r.at(1).toText()), r.at(2).toText(),
                                SyncAction::parse(r.at(3).toText()), v, r.at(5).toText(), 3,
                                JsonReader::read(r.at(6).toText().toUtf8()).value.toObject());
        EXPECT_NE(take(late, e), SyncApplyOutcome::quarantined);
        ++taken;
    }
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(late.field(QStringLiteral("mobile_number")), u"919000000001");
    EXPECT_EQ(late.field(QStringLiteral("city")), u"Nashik");
}

}  // namespace
