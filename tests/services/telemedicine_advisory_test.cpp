/*
 * Checks how a consultation mode is read from its wire text, and what the advisory then allows,
 * says and refuses for it. The second test runs one table over the four modes, each as a first
 * consultation and as a follow-up, and asks the advisory for its lists, its headline and its
 * refusal texts. The texts are compared whole, so a change of wording in the advisory has to be
 * made here too.
 */
#include "services/telemedicine_advisory.h"

#include <gtest/gtest.h>

namespace {
using L = TelemedicineList;

TEST(ConsultationMode, FromWire)
{
    // Spaces around the text are dropped, but letter case counts: "VIDEO" below is not video.
    // Unknown, empty and null text all fall back to in person.
    EXPECT_EQ(ConsultationMode::fromWire(QStringLiteral("  video ")), ConsultationMode::video);
    EXPECT_EQ(ConsultationMode::fromWire(QStringLiteral("audio")), ConsultationMode::audio);
    EXPECT_EQ(ConsultationMode::fromWire(QStringLiteral("text")), ConsultationMode::text);
    EXPECT_EQ(ConsultationMode::fromWire(QStringLiteral("in_person")), ConsultationMode::inPerson);
    EXPECT_EQ(ConsultationMode::fromWire(QStringLiteral("VIDEO")), ConsultationMode::inPerson);
    EXPECT_EQ(ConsultationMode::fromWire(QStringLiteral("")), ConsultationMode::inPerson);
    EXPECT_EQ(ConsultationMode::fromWire(QString()), ConsultationMode::inPerson);
    // Round trip over the declared modes: a mode added to values() without a matching branch in
    // fromWire would come back as in person and fail here.
    for (const ConsultationMode& m : ConsultationMode::values())
        EXPECT_EQ(ConsultationMode::fromWire(m.wire()), m);
}

TEST(TelemedicineAdvisory, ListsHeadlinesAndRefusals)
{
    const QString listA = QStringLiteral("List A needs a video consultation. This one is ");
    const QString listB =
        QStringLiteral("List B is for a follow-up of something already prescribed for. This is a first consultation.");
    const QString prohibited = QStringLiteral(
        "Schedule X and NDPS medicines cannot be prescribed by telemedicine at all. This one needs an in-person "
        "consultation.");
    const struct {
        ConsultationMode mode;
        bool first;
        QList<L> allowed;
        const char* headline;
        // No value means that the list is not refused. In person, allowed is empty and yet nothing
        // is refused, because the restrictions do not apply; an empty allowed list must therefore
        // not be read as a ban.
        std::optional<QString> refusals[4];  // O, A, B, prohibited
    } cases[] = {
        {ConsultationMode::inPerson, true, {}, "In person. These restrictions do not apply.",
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {ConsultationMode::inPerson, false, {}, "In person. These restrictions do not apply.",
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {ConsultationMode::video, true, {L::listO, L::listA}, "Video call, first consultation: List O, List A.",
         {std::nullopt, std::nullopt, listB, prohibited}},
        {ConsultationMode::video, false, {L::listO, L::listA, L::listB},
         "Video call, follow-up: List O, List A, List B.", {std::nullopt, std::nullopt, std::nullopt, prohibited}},
        {ConsultationMode::audio, true, {L::listO}, "Phone call, first consultation: List O.",
         {std::nullopt, listA + "phone call.", listB, prohibited}},
        {ConsultationMode::audio, false, {L::listO, L::listB}, "Phone call, follow-up: List O, List B.",
         {std::nullopt, listA + "phone call.", std::nullopt, prohibited}},
        {ConsultationMode::text, true, {L::listO}, "Text or chat, first consultation: List O.",
         {std::nullopt, listA + "text or chat.", listB, prohibited}},
        {ConsultationMode::text, false, {L::listO, L::listB}, "Text or chat, follow-up: List O, List B.",
         {std::nullopt, listA + "text or chat.", std::nullopt, prohibited}},
    };
    for (const auto& c : cases) {
        const auto advisory = TelemedicineAdvisory::forConsultation(c.first, c.mode);
        EXPECT_EQ(advisory.allowed(), c.allowed) << c.headline;
        EXPECT_EQ(advisory.applies(), !(c.mode == ConsultationMode::inPerson));
        EXPECT_EQ(advisory.headline(), QString::fromLatin1(c.headline));
        // Must keep the order of the refusals array, since both are read with the same index.
        const L lists[] = {L::listO, L::listA, L::listB, L::prohibited};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(advisory.refusalFor(lists[i]), c.refusals[i]) << c.headline << " list " << i;
    }
}
}  // namespace
