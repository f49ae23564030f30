// The note template store over the database service's encrypted clinic database, installed by
// the program's own composition: the shipped templates, the clinic's versions replacing them,
// what a stored text must be to be listed, the new ids of duplicates, and the key phrases.

#include "note_template_devices.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/visits/key_phrases.h"
#include "services/visits/shipped_note_templates.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace note_template_test;

namespace {

// Runs each test on a new folder with one device and no peers. The store comes from the program's
// own composition, so saves pass through the real settings and outbox, and the keys announced on
// the bus collect in updated.
class NoteTemplateStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Set before the device is built, so its first writes already carry the fixed time.
        clock->set(Instant::fromUtc(2026, 3, 5, 5, 0, 0));
        device = std::make_unique<Device>(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA1234"), clock, nullptr);
        store = NoteTemplateServices::forLocalDb(*device->service);
        updates = device->bus.on(QStringLiteral("shared_setting_updated"),
                                 [this](const JsonObject& payload) { updated.append(payload.value(QStringLiteral("key")).toString()); });
    }
    void TearDown() override
    {
        // The callback captures this fixture and the bus belongs to the device, so the
        // subscription ends before the device goes. The store is still held afterwards but must
        // not be used, since its service is gone.
        updates.cancel();
        device.reset();
    }

    // Asks the store again on each call, so the result reflects the settings as they are at that
    // moment.
    QStringList ids()
    {
        QStringList out;
        for (const NoteTemplate& t : store->all())
            out.append(t.id);
        return out;
    }
    // Writes the row directly, past the store and its checks, to plant texts that save would
    // refuse or that came from elsewhere.
    void putRaw(const QString& key, const QString& value)
    {
        device->db()->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)"), {key, value});
    }
    // The smallest useful template: one section with one text item. Tests that need a particular
    // size change that item's text.
    NoteTemplate clinicVersionOf(const QString& id, const QString& title)
    {
        NoteTemplate t;
        t.id = id;
        t.title = title;
        t.sections = {{QStringLiteral("plan"), {{QStringLiteral("p0"), QStringLiteral("Plan"), NoteTemplateFieldType::text, {}, {}}}}};
        return t;
    }

    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<Device> device;
    std::shared_ptr<NoteTemplateStore> store;
    AppEventSubscription updates;
    QStringList updated;
};

// The order matters: the titles and item counts below are matched to it by position, and the
// shipped templates are expected in this order after the clinic's own.
const QStringList kShippedIds{QStringLiteral("opd-general"),       QStringLiteral("follow-up"),
                              QStringLiteral("procedure"),         QStringLiteral("antenatal"),
                              QStringLiteral("paediatric-growth"), QStringLiteral("physio-assessment"),
                              QStringLiteral("dental-visit"),      QStringLiteral("dental-procedure")};

}  // namespace

TEST_F(NoteTemplateStoreTest, WithNothingSavedTheEightShippedTemplatesAreListed)
{
    const QList<NoteTemplate> all = store->all();
    // A fatal check, because the fixed indexes further down rely on all eight templates being
    // there.
    ASSERT_EQ(ids(), kShippedIds);
    QStringList titles;
    QList<int> counts;
    for (const NoteTemplate& t : all) {
        titles.append(t.title);
        counts.append(int(t.items().size()));
        EXPECT_TRUE(t.shipped);
        EXPECT_EQ(t.sections.size(), 4);
        EXPECT_EQ(t.isAvailableInGeneral(), !t.id.startsWith(QLatin1String("dental-"))) << t.id.toStdString();
    }
    EXPECT_EQ(titles, (QStringList{QStringLiteral("General OPD"), QStringLiteral("Follow-up"), QStringLiteral("Procedure note"),
                                   QStringLiteral("Antenatal visit"), QStringLiteral("Paediatric visit"),
                                   QStringLiteral("Physiotherapy assessment"), QStringLiteral("Dental visit"),
                                   QStringLiteral("Dental procedure")}));
    // Items summed over a template's four sections, in the order of kShippedIds: the antenatal
    // sheet at index 3 has 11, the dental visit at index 6 has 16.
    EXPECT_EQ(counts, (QList<int>{12, 7, 10, 11, 11, 14, 16, 9}));
    // The antenatal sheet as the fill screen shows it.
    const NoteTemplate& anc = all[3];
    const NoteTemplateItem& lmp = anc.sections[0].items[0];
    EXPECT_EQ(lmp.type, NoteTemplateFieldType::date);
    const NoteTemplateItem& gestation = anc.sections[0].items[1];
    EXPECT_EQ(gestation.type, NoteTemplateFieldType::quantity);
    EXPECT_EQ(gestation.unit, QStringLiteral("weeks"));
    const NoteTemplateItem& movements = anc.sections[0].items[3];
    EXPECT_EQ(movements.text, QStringLiteral("Fetal movements"));
    EXPECT_EQ(movements.options, (QStringList{QStringLiteral("Present"), QStringLiteral("Reduced"), QStringLiteral("Not yet felt")}));
    EXPECT_EQ(anc.sections[1].items[2].unit, QStringLiteral("cm"));
}

TEST_F(NoteTemplateStoreTest, TheClinicsVersionReplacesTheShippedOneUntilDeleted)
{
    // Saved in the reverse of the expected order, so the list below can only match if it is sorted
    // by key and not by time of saving.
    store->save(clinicVersionOf(QStringLiteral("my-own"), QStringLiteral("My own")));
    store->save(clinicVersionOf(QStringLiteral("follow-up"), QStringLiteral("Our follow-up")));
    QStringList expected{QStringLiteral("follow-up"), QStringLiteral("my-own")};  // the settings' key order
    for (const QString& id : kShippedIds)
        if (id != QLatin1String("follow-up"))
            expected.append(id);
    // Nine entries: the clinic's two, then the seven shipped ones that have no clinic version. A
    // replaced template moves to the front rather than keeping its shipped place.
    EXPECT_EQ(ids(), expected);
    EXPECT_EQ(store->all().first().title, QStringLiteral("Our follow-up"));
    EXPECT_FALSE(store->all().first().shipped);

    // Each write is one committed setting with its outbox event carrying the stored value.
    const auto stored = device->service->getSetting(QStringLiteral("template_note_follow-up"));
    ASSERT_TRUE(stored.has_value());
    const QList<SyncEventRecord> events = device->outboxEvents(QStringLiteral("template_note_follow-up"));
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first().payload().value(QStringLiteral("value")).toString(), *stored);

    store->deleteTemplate(QStringLiteral("follow-up"));
    // Deleting stores an empty text and keeps the row; a missing setting would be an empty
    // optional and fail this comparison. The deletion is thus a write like any other, with a
    // second outbox event that can carry it to other devices.
    EXPECT_EQ(device->service->getSetting(QStringLiteral("template_note_follow-up")), QString());
    EXPECT_EQ(device->outboxEvents(QStringLiteral("template_note_follow-up")).size(), 2);
    expected = QStringList{QStringLiteral("my-own")} + kShippedIds;
    EXPECT_EQ(ids(), expected);
    // Index 0 is "my-own" and 1 is "opd-general", so 2 is "follow-up", back in its shipped place
    // and form.
    EXPECT_TRUE(store->all()[2].shipped);
    // Lets queued notifications arrive before the keys are compared. Without it the list could
    // still be incomplete.
    QCoreApplication::processEvents();
    // One key per write in the order of writing, the deletion included.
    EXPECT_EQ(updated, (QStringList{QStringLiteral("template_note_my-own"), QStringLiteral("template_note_follow-up"),
                                    QStringLiteral("template_note_follow-up")}));
}

TEST_F(NoteTemplateStoreTest, StoredTextsThatCannotBeListedLeaveTheShippedOnesInPlace)
{
    putRaw(QStringLiteral("template_note_procedure"), QStringLiteral("not json"));
    // This one is valid JSON of the right resource type, but it has an empty title and no items,
    // so being readable is not enough to be listed.
    putRaw(QStringLiteral("template_note_antenatal"),
           QStringLiteral("{\"resourceType\":\"Questionnaire\",\"id\":\"antenatal\",\"title\":\"\",\"item\":[]}"));
    // A copy of another template's id under a key of its own would shadow it for good, since
    // deleting or restoring writes only the template's own key.
    putRaw(QStringLiteral("template_note_stray"), clinicVersionOf(QStringLiteral("opd-general"), QStringLiteral("Stray")).encode());
    // A text beyond the bound, as a peer might send, is not decoded.
    NoteTemplate huge = clinicVersionOf(QStringLiteral("physio-assessment"), QStringLiteral("Huge"));
    // The item text alone fills the bound at one byte per character, so the JSON around it takes
    // the whole over the limit.
    huge.sections[0].items[0].text = QString(NoteTemplateStore::kMaxTemplateBytes, u'x');
    putRaw(QStringLiteral("template_note_physio-assessment"), huge.encode());
    // Saving applies the same bound as reading, so the store does not write a template it would
    // later leave out.
    EXPECT_THROW(store->save(huge), FormatError);
    // Not a template key at all.
    putRaw(QStringLiteral("template_notes"), clinicVersionOf(QStringLiteral("notes"), QStringLiteral("Notes")).encode());

    // Five planted rows and none is listed. "template_notes" fails on its key alone: after
    // "template_note" comes an "s" where the prefix has an underscore.
    EXPECT_EQ(ids(), kShippedIds);
    for (const NoteTemplate& t : store->all())
        EXPECT_TRUE(t.shipped) << t.id.toStdString();
    // Just inside the bound it is read.
    huge.sections[0].items[0].text = QString(NoteTemplateStore::kMaxTemplateBytes - 400, u'x');
    // The 400 bytes left over hold the id, the title and the rest of the encoding. Saving replaces
    // the oversized row under the same key, and the template then leads the list as a clinic
    // version.
    store->save(huge);
    EXPECT_EQ(ids().first(), QStringLiteral("physio-assessment"));
}

TEST_F(NoteTemplateStoreTest, UniqueIdsAreSlugsOfTheTitle)
{
    struct Case {
        QString title;
        QSet<QString> taken;
        QString expected;
    };
    // Letters are lowered, each run of characters other than a-z and 0-9 becomes one hyphen, and
    // hyphens at the ends go. "Ünïcode Ω test" loses its first letter, splits at the ï and again
    // around the Ω, giving "n-code-test". If nothing remains, the id is "template". A taken id
    // gets -2, then -3, until one is free; the 2 in "knee-post-op-2" comes from the title instead.
    const Case cases[] = {
        {QStringLiteral("General OPD copy"), {QStringLiteral("opd-general")}, QStringLiteral("general-opd-copy")},
        {QStringLiteral("General OPD copy"), {QStringLiteral("general-opd-copy")}, QStringLiteral("general-opd-copy-2")},
        {QStringLiteral("Dental visit copy"), {QStringLiteral("dental-visit-copy"), QStringLiteral("dental-visit-copy-2")},
         QStringLiteral("dental-visit-copy-3")},
        {QStringLiteral("--!!  ?"), {}, QStringLiteral("template")},
        {QStringLiteral("***"), {QStringLiteral("template")}, QStringLiteral("template-2")},
        {QStringLiteral("  Knee  (post-op) #2 "), {}, QStringLiteral("knee-post-op-2")},
        {QStringLiteral("Ünïcode Ω test"), {}, QStringLiteral("n-code-test")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NoteTemplateStore::uniqueId(c.title, c.taken), c.expected) << c.title.toStdString();
    EXPECT_EQ(NoteTemplateStore::keyFor(QStringLiteral("general-opd-copy")), QStringLiteral("template_note_general-opd-copy"));
}

TEST_F(NoteTemplateStoreTest, PhrasesAreStoredAsTheUsableOnesInListOrder)
{
    EXPECT_TRUE(store->phrases().isEmpty());
    // Reading the phrases does not create the setting; it appears with the first save.
    EXPECT_FALSE(device->service->getSetting(QStringLiteral("template_phrases")).has_value());
    store->savePhrases({{QStringLiteral("saline"), QStringLiteral("Saline nasal drops")},
                        {QStringLiteral("blank"), QStringLiteral(" ")},
                        {QStringLiteral("gargle"), QStringLiteral("Warm saline gargles")}});
    // The blank phrase is dropped on writing, so the stored text holds just the two usable ones,
    // in the order given rather than sorted by trigger.
    EXPECT_EQ(device->service->getSetting(QStringLiteral("template_phrases")),
              QStringLiteral("[{\"trigger\":\"saline\",\"text\":\"Saline nasal drops\"},"
                             "{\"trigger\":\"gargle\",\"text\":\"Warm saline gargles\"}]"));
    EXPECT_EQ(store->phrases().size(), 2);
    // The whole list is one setting, so saving it makes one event however many phrases it holds.
    EXPECT_EQ(device->outboxEvents(QStringLiteral("template_phrases")).size(), 1);
    // An unreadable list arriving from elsewhere reads as none and is left as it is.
    putRaw(QStringLiteral("template_phrases"), QStringLiteral("{oops"));
    EXPECT_TRUE(store->phrases().isEmpty());
    // Reading never repairs or clears the stored text, so a list this program cannot read is not
    // lost by looking at it.
    EXPECT_EQ(device->service->getSetting(QStringLiteral("template_phrases")), QStringLiteral("{oops"));
}

TEST_F(NoteTemplateStoreTest, WithoutADatabaseOnlyTheShippedTemplatesShowAndWritesFail)
{
    // With no functions to reach the settings, reads behave as if nothing were saved, while writes
    // throw instead of dropping the change silently.
    NoteTemplateStore bare{NoteTemplateStore::Dependencies{}};
    EXPECT_EQ(bare.all().size(), 8);
    EXPECT_TRUE(bare.phrases().isEmpty());
    EXPECT_THROW(bare.save(clinicVersionOf(QStringLiteral("x"), QStringLiteral("X"))), StateError);
    // Even an empty list throws: the missing writer is reported whether or not there is a phrase
    // to store.
    EXPECT_THROW(bare.savePhrases({}), StateError);
}
