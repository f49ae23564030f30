/*
 * Pins down how a list of recall rules is read from stored JSON text and written back. Small
 * helpers turn the codec's FormatError into plain text or an empty optional, so a test can compare
 * an outcome in one line. The tests then go from single members to single rules, whole lists, the
 * canonical output text and finally the size limits. Several checks run in both directions,
 * because decoding and encoding can report the same bad list under different codes.
 */
#include "services/outreach/recall_rule.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"

#include <gtest/gtest.h>

namespace {

// Catches FormatError alone, so any other exception escapes and fails the test. The angle-bracket
// text marks success, which lets a test demand an error without naming its code.
QString decodeError(const std::optional<QString>& text)
{
    try {
        RecallRule::decodeStrict(text);
    } catch (const FormatError& e) {
        return e.message();
    }
    return QStringLiteral("<decoded>");
}

QString encodeError(const QList<RecallRule>& rules)
{
    try {
        RecallRule::encode(rules);
    } catch (const FormatError& e) {
        return e.message();
    }
    return QStringLiteral("<encoded>");
}

// Wraps a single object in brackets because the codec reads only arrays. A FormatError and a list
// whose size is not one both come back as nullopt, so callers learn that the rule was refused but
// not why.
std::optional<RecallRule> one(const QString& json)
{
    const QList<RecallRule> rules = [&] {
        try {
            return RecallRule::decodeStrict(QStringLiteral("[") + json + QStringLiteral("]"));
        } catch (const FormatError&) {
            return QList<RecallRule>{};
        }
    }();
    if (rules.size() != 1)
        return std::nullopt;
    return rules.first();
}

// Fills in just the id and name and leaves every other field at the type's own default. Tests that
// need a bad rule start from this one and spoil one field.
RecallRule rule(const QString& id)
{
    RecallRule r;
    r.id = id;
    r.name = QStringLiteral("Rule ") + id;
    return r;
}

}  // namespace

TEST(RecallRuleCodec, BlankEmptyAndNonArrayStoredValues)
{
    EXPECT_TRUE(RecallRule::decodeStrict(std::nullopt).isEmpty());
    EXPECT_TRUE(RecallRule::decodeStrict(QString()).isEmpty());
    EXPECT_TRUE(RecallRule::decodeStrict(QStringLiteral("   ")).isEmpty());
    EXPECT_TRUE(RecallRule::decodeStrict(QStringLiteral("[]")).isEmpty());
    // Valid JSON of the wrong shape has its own code, apart from the malformed-rule code used
    // further down.
    EXPECT_EQ(decodeError(QStringLiteral("{}")), QStringLiteral("registry_json_array"));
    // Text cut off in the middle must fail, but the exact message is deliberately left open here.
    EXPECT_NE(decodeError(QStringLiteral("[{\"id\":")), QStringLiteral("<decoded>"));
}

TEST(RecallRuleCodec, MemberTable)
{
    struct Case {
        const char* members;  // after "id" and "name"
        bool accepted;
    };
    // Null is fine for the four optional bounds but refused for cadence_days, active and tag.
    // Whole numbers must be written as integers: 120.0 and 1.2e2 both equal 120 and are still
    // refused. The largest accepted cadence is 9007199254740991, which is 2^53 - 1. The age bounds
    // may be equal (40 and 40) but not reversed (40 and 30). Zero is allowed for maximum_no_shows,
    // yet not for not_seen_for_days.
    const Case cases[] = {
        {"", true},
        {",\"cadence_days\":null", false},
        {",\"cadence_days\":0", false},
        {",\"cadence_days\":120.0", false},
        {",\"cadence_days\":1.2e2", false},
        {",\"cadence_days\":\"120\"", false},
        {",\"cadence_days\":9007199254740991", true},
        {",\"cadence_days\":9007199254740992", false},
        {",\"active\":\"yes\"", false},
        {",\"active\":null", false},
        {",\"active\":false", true},
        {",\"min_age\":40,\"max_age\":30", false},
        {",\"min_age\":40", true},
        {",\"min_age\":40,\"max_age\":40", true},
        {",\"min_age\":-1", false},
        {",\"min_age\":null,\"max_age\":null,\"maximum_no_shows\":null,\"not_seen_for_days\":null", true},
        {",\"not_seen_for_days\":0", false},
        {",\"maximum_no_shows\":0", true},
        {",\"tag\":null", false},
        {",\"tag\":7", false},
        {",\"reason_id\":\" routine \"", true},
    };
    for (const Case& c : cases) {
        // The fragment brings its own leading comma, so the empty one yields a rule with only an
        // id and a name.
        const QString json = QStringLiteral("{\"id\":\"r1\",\"name\":\"Recall\"") + QString::fromUtf8(c.members) + u'}';
        EXPECT_EQ(one(json).has_value(), c.accepted) << c.members;
    }
    // Surrounding spaces are trimmed on reading, and members left out take their defaults, such as
    // 180 days for the cadence.
    const auto defaults = one(QStringLiteral("{\"id\":\" r1 \",\"name\":\" Recall \"}"));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->id, QStringLiteral("r1"));
    EXPECT_EQ(defaults->name, QStringLiteral("Recall"));
    EXPECT_EQ(defaults->cadenceDays, 180);
    EXPECT_TRUE(defaults->active);
    EXPECT_FALSE(defaults->minAge);
    EXPECT_TRUE(defaults->tag.isEmpty());
    EXPECT_EQ(one(QStringLiteral("{\"id\":\"r1\",\"name\":\"R\",\"reason_id\":\" routine \"}"))->reasonId, QStringLiteral("routine"));
}

TEST(RecallRuleCodec, IdsCountCodePointsAndCompareTrimmed)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one code point, two UTF-16 units
    QString id128;
    // 128 emoji take 256 UTF-16 units, so a limit measured with QString::size() would refuse this
    // id. It is accepted, and one more character, the x below, makes 129 code points and is
    // refused.
    for (int i = 0; i < 128; ++i)
        id128 += emoji;
    EXPECT_TRUE(one(QStringLiteral("{\"id\":\"%1\",\"name\":\"R\"}").arg(id128)));
    EXPECT_FALSE(one(QStringLiteral("{\"id\":\"%1x\",\"name\":\"R\"}").arg(id128)));
    // Trimming comes before the emptiness check, so an id or name made only of spaces counts as
    // missing.
    EXPECT_FALSE(one(QStringLiteral("{\"id\":\"   \",\"name\":\"R\"}")));
    EXPECT_FALSE(one(QStringLiteral("{\"id\":\"r\",\"name\":\" \"}")));
    EXPECT_FALSE(one(QStringLiteral("{\"name\":\"R\"}")));

    // "a" and " a " are the same id once trimmed. Decoding reports the clash as malformed text,
    // while encoding names it as duplicate ids.
    EXPECT_EQ(decodeError(QStringLiteral("[{\"id\":\"a\",\"name\":\"A\"},{\"id\":\" a \",\"name\":\"B\"}]")),
              QString::fromLatin1(RecallRule::kMalformed));
    RecallRule spaced = rule(QStringLiteral("a"));
    spaced.id = QStringLiteral(" a ");
    EXPECT_EQ(encodeError({rule(QStringLiteral("a")), spaced}), QString::fromLatin1(RecallRule::kDuplicateIds));
}

TEST(RecallRuleCodec, OneBadRuleMakesTheWholeListUnreadable)
{
    // The first rule is valid in both texts, yet nothing of it is returned: a cadence of 0 or a
    // bare number beside it rejects the list.
    EXPECT_EQ(decodeError(QStringLiteral("[{\"id\":\"a\",\"name\":\"A\"},{\"id\":\"b\",\"name\":\"B\",\"cadence_days\":0}]")),
              QString::fromLatin1(RecallRule::kMalformed));
    EXPECT_EQ(decodeError(QStringLiteral("[{\"id\":\"a\",\"name\":\"A\"},3]")), QString::fromLatin1(RecallRule::kMalformed));
    // Encoding validates too, so a rule built in memory cannot put text into storage that decoding
    // would later refuse.
    RecallRule bad = rule(QStringLiteral("a"));
    bad.cadenceDays = 0;
    EXPECT_EQ(encodeError({bad}), QString::fromLatin1(RecallRule::kMalformed));
}

TEST(RecallRuleCodec, CanonicalTextKeepsExtrasInTheirSortedPlace)
{
    // Members are out of order here, chart and zeta are not known to the rule, and several known
    // members are absent.
    const QString stored = QStringLiteral(
        "[{\"zeta\":{\"b\":1,\"a\":[true,null]},\"name\":\"Diabetes review\",\"id\":\"seed-diabetes\",\"chart\":\"x\","
        "\"cadence_days\":120,\"tag\":\"Diabetes\",\"not_seen_for_days\":120,\"active\":true}]");
    const QList<RecallRule> rules = RecallRule::decodeStrict(stored);
    ASSERT_EQ(rules.size(), 1);
    EXPECT_EQ(rules[0].extras.size(), 2);
    // Keys are sorted at every depth, while array elements keep their order. The underscore sorts
    // before letters, so max_age precedes maximum_no_shows. Absent bounds are written as null and
    // absent strings as "".
    const QString expected = QStringLiteral(
        "[{\"active\":true,\"cadence_days\":120,\"chart\":\"x\",\"id\":\"seed-diabetes\",\"max_age\":null,"
        "\"maximum_no_shows\":null,\"min_age\":null,\"name\":\"Diabetes review\",\"not_seen_for_days\":120,"
        "\"reason_id\":\"\",\"tag\":\"Diabetes\",\"template_id\":\"\",\"zeta\":{\"a\":[true,null],\"b\":1}}]");
    EXPECT_EQ(RecallRule::encode(rules), expected);
    // The canonical text decodes to equal rules, so storing a list again does not change its
    // meaning.
    EXPECT_EQ(RecallRule::decodeStrict(expected), rules);
    // copyWith flips only active and shares the extras.
    const RecallRule off = rules[0].copyWith(false);
    EXPECT_FALSE(off.active);
    // Equal identity shows that the copy points at the same extras instead of duplicating them.
    EXPECT_EQ(off.extras.identity(), rules[0].extras.identity());
    EXPECT_EQ(off.copyWith(true), rules[0]);
}

TEST(RecallRuleCodec, CollectionAndWireLimits)
{
    QList<RecallRule> rules;
    // 256 rules are the most a list may hold, and one more fails in both directions.
    for (int i = 0; i < 256; ++i)
        rules << rule(QString::number(i));
    const QString text = RecallRule::encode(rules);
    EXPECT_EQ(RecallRule::decodeStrict(text), rules);
    rules << rule(QStringLiteral("256"));
    EXPECT_EQ(encodeError(rules), QString::fromLatin1(RecallRule::kCollectionLimit));
    // The text is put together by hand because encode refuses 257 rules and so cannot supply this
    // input.
    QString stored = QStringLiteral("[");
    for (int i = 0; i < 257; ++i)
        stored += QStringLiteral("%1{\"id\":\"%2\",\"name\":\"R\"}").arg(i ? QStringLiteral(",") : QString()).arg(i);
    stored += u']';
    EXPECT_EQ(decodeError(stored), QString::fromLatin1(RecallRule::kCollectionLimit));

    // 200 rules whose names are each 2,000 bytes fit one by one but not together.
    QList<RecallRule> big;
    // The names alone come to 200 x 2,000 = 400,000 bytes. The count stays under 256, so only the
    // total size can be at fault.
    for (int i = 0; i < 200; ++i) {
        RecallRule r = rule(QString::number(i));
        r.name = QString(2000, u'n');
        big << r;
    }
    EXPECT_EQ(encodeError(big), QString::fromLatin1(RecallRule::kWireLimits));
    // One character past 65,536 in a single name is reported as a malformed rule, not as a breach
    // of the wire limits.
    RecallRule longName = rule(QStringLiteral("x"));
    longName.name = QString(65'537, u'n');
    EXPECT_EQ(encodeError({longName}), QString::fromLatin1(RecallRule::kMalformed));
}
