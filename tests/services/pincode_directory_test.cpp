/*
 * Tests the PIN code directory: how its CSV list is parsed, and how lookups are answered from a
 * database table filled on demand. The parser tests call the static functions directly, while the
 * PincodeLookup tests run on a local database and hand the directory a list-reading callback that
 * counts its calls. That counter, the version setting and the table together show whether a load
 * ran, was skipped or was tried again.
 */
#include "services/pincode_directory.h"

#include "local_db/local_db_test_fixture.h"

#include <QElapsedTimer>

namespace {

using local_db_service_test::LocalDbFixture;
using Row = PincodeDirectory::Row;

TEST(PincodeDirectoryList, ParsesTheShippedFormat)
{
    // Only lines with a six-digit PIN and four fields survive, trimmed. 560001 has three fields
    // and is dropped; commas after the third stay in the state. 411001 comes twice and the later
    // line wins.
    const auto rows = PincodeDirectory::parseDirectoryCsv(
        u"# comment\n"
        u"pin,locality,district,state\n"
        u"\n"
        u"  411001 , Pune City , Pune , Maharashtra \r\n"
        u"560001,Bangalore,Bangalore\n"
        u"12345,Short,Pin,State\n"
        u"1234567,Long,Pin,State\n"
        u"74430a,Letter,Pin,State\n"
        u"605001,Puducherry,Puducherry,Union Territory, of Puducherry\n"
        u"411001,Shivajinagar,Pune,Maharashtra\n");
    EXPECT_EQ(rows, (QList<Row>{{"411001", "Shivajinagar", "Pune", "Maharashtra"},
                                {"605001", "Puducherry", "Puducherry", "Union Territory, of Puducherry"}}));
    EXPECT_TRUE(PincodeDirectory::parseDirectoryCsv(u"# nothing\npin,a,b,c\n").isEmpty());
}

TEST(PincodeDirectoryList, ShipsTheAllIndiaList)
{
    QElapsedTimer timer;
    timer.start();
    const auto rows = PincodeDirectory::parseDirectoryCsv(QString::fromUtf8(PincodeDirectory::readShippedList()));
    std::printf("shipped list: %lld PINs parsed in %lld ms\n", static_cast<long long>(rows.size()),
                static_cast<long long>(timer.elapsed()));
    EXPECT_GT(rows.size(), 19000);
    // An unlisted PIN gives an empty Row, so the comparison fails instead of reading a missing
    // element.
    const auto find = [&](const char* pin) {
        for (const Row& row : rows)
            if (row.pin == QLatin1String(pin))
                return row;
        return Row{};
    };
    EXPECT_EQ(find("110001"), (Row{"110001", "New Delhi", "New Delhi", "Delhi"}));
    EXPECT_EQ(find("500001").state, u"Telangana");
    EXPECT_EQ(find("411001").district, u"Pune");
}

class PincodeLookup : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        openService();
    }
    void TearDown() override
    {
        // The directory was given the service's pointer, so it goes before the base class tears
        // down.
        directory.reset();
        LocalDbFixture::TearDown();
    }
    PincodeDirectory& make(QByteArray list)
    {
        directory = std::make_unique<PincodeDirectory>(service.get(), [this, list] {
            ++reads;
            return list;
        });
        return *directory;
    }
    // Atomic, since the callback may run on a loading thread while the test reads the count.
    std::atomic<int> reads{0};
    std::unique_ptr<PincodeDirectory> directory;
};

TEST_F(PincodeLookup, FirstLookupStartsTheLoadAndLaterOnesAnswer)
{
    auto& d = make("pin,locality,district,state\n411001,Pune City,Pune,Maharashtra\n560001,Bangalore,Bangalore,Karnataka\n");
    for (const char16_t* bad : {u"41100", u"4110011", u"41100a", u""})
        EXPECT_EQ(d.lookup(bad), std::nullopt);
    EXPECT_EQ(reads.load(), 0);  // bad input never reaches the database
    // The first lookup answers from the table as it is (no table yet) and starts the load.
    EXPECT_EQ(d.lookup(u" 411001 "), std::nullopt);
    // Without the wait the next lookup would race the load.
    if (const auto running = d.ensureLoaded(); running.valid())
        running.wait();
    EXPECT_EQ(d.lookup(u"411001"), (PincodePlace{"Pune City", "Pune"}));
    EXPECT_EQ(d.lookup(u"560002"), std::nullopt);
    EXPECT_EQ(service->getSetting(PincodeDirectory::kVersionSetting), u"1");
    // Loaded: the list is never read again on this database.
    const int readsAfterLoad = reads.load();
    d.ensureLoaded().wait();
    EXPECT_EQ(reads.load(), readsAfterLoad);
}

TEST_F(PincodeLookup, EmptyListLeavesTheDirectoryUnloaded)
{
    auto& d = make("# empty\n");
    d.ensureLoaded().wait();
    EXPECT_EQ(service->getSetting(PincodeDirectory::kVersionSetting), std::nullopt);
    // With no rows, neither setting nor table is written, so the next call reads the list again.
    EXPECT_FALSE(service->database()->tableExists(QStringLiteral("pincode_directory")));
    d.ensureLoaded().wait();
    EXPECT_EQ(reads.load(), 2);  // tried again
}

TEST_F(PincodeLookup, ReloadReplacesTheTable)
{
    make("411001,Old,Pune,Maharashtra\n999999,Gone,X,Y\n").ensureLoaded().wait();
    service->removeSetting(PincodeDirectory::kVersionSetting);  // a restored database without the setting
    // This replaces the first directory but keeps the database, so the old rows are still there:
    // 999999 has to vanish, which merging the new list in would not do.
    auto& d = make("411001,Pune City,Pune,Maharashtra\n");
    d.ensureLoaded().wait();
    EXPECT_EQ(d.lookup(u"411001"), (PincodePlace{"Pune City", "Pune"}));
    EXPECT_EQ(d.lookup(u"999999"), std::nullopt);
}

TEST_F(PincodeLookup, ClosedDatabaseAnswersNothing)
{
    closeService();
    // Even with a null service, ensureLoaded has to return something that can be waited on.
    PincodeDirectory detached(nullptr, [] { return QByteArray("411001,a,b,c\n"); });
    EXPECT_EQ(detached.lookup(u"411001"), std::nullopt);
    detached.ensureLoaded().wait();
}

}  // namespace
