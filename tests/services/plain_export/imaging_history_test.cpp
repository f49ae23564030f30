/*
 * Checks how separate imaging records are folded into the current studies and instances, and that
 * the plain export lists originals from that same current state. Tests describe records briefly as
 * Rec values; document() expands them into full envelopes. results() decodes these for
 * ImagingHistory::fold(), and picture() reduces the outcome to short strings. The last two tests
 * encode the envelopes as JSON lines instead and send them through DentalPlainExport. Expected
 * values depend on the numbering that document() uses for ids, so the helpers and the case table
 * must change together.
 */
#include "services/dental/dental_resource_envelopes.h"
#include "services/plain_export/dental_plain_export.h"
#include "services/plain_export/imaging_history.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

const QString kPatient = QStringLiteral("P0042");
// Study, series and instance ids (lower-case UUIDs of the standard variant).
QString uuid(int n) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')); }

// All records fall within one hour, so a minute from 0 to 59 is the whole time value and can be
// read back from the result.
QString at(int minute) { return QStringLiteral("2024-05-01T09:%1:00.000000Z").arg(minute, 2, 10, QLatin1Char('0')); }

// One record in short form. The numbers become UUIDs in separate ranges: studies as they are,
// instances from 100, series from 200, media from 300. Instance 2 in series 1 has the instance id
// uuid(102) and the series id uuid(201). The field order matters, because the helpers below
// initialise by position.
struct Rec {
    QString id;
    const char* schema = "dental.imaging_instance.v1";
    const char* kind = "recorded";
    int minute = 0;
    int study = 1;
    int instance = 0;  // instance records
    int series = 0;    // 0: none named
    // Left empty, no correction_of_id is written and the record stands unrelated to the others.
    QString correctionOf;
    bool tombstone = false;
};

JsonObject document(const Rec& r)
{
    // This alone is the payload of a study record; the branches below extend it for instances and
    // replace it for annotations.
    JsonObject payload{{"study_id", uuid(r.study)}};
    if (QLatin1String(r.schema) == QLatin1String("dental.imaging_instance.v1")) {
        payload.insert(QStringLiteral("instance_id"), uuid(100 + r.instance));
        // With no series named, the instance's own id is used, so that unrelated instances don't
        // fall into one series by accident.
        payload.insert(QStringLiteral("series_id"), uuid(r.series ? 200 + r.series : 100 + r.instance));
        payload.insert(QStringLiteral("media_id"), uuid(300 + r.instance));
        // The path is built from the resource id, not the instance number, so two records of the
        // same instance can be told apart by their file.
        payload.insert(QStringLiteral("media_relative_reference"), QStringLiteral("CLINIC7/P0042/2024-05-01/imaging/%1.dcm").arg(r.id));
        payload.insert(QStringLiteral("sha256"), QString(64, u'a'));
        // Differs per instance, so a view can be shown to carry its own values: instance 2 has 12
        // bytes.
        payload.insert(QStringLiteral("byte_length"), 10 + r.instance);
        payload.insert(QStringLiteral("transfer_syntax_uid"), "1.2.840.10008.1.2.1");
    } else if (QLatin1String(r.schema) == QLatin1String("dental.imaging_annotation.v1")) {
        payload = JsonObject{{"annotation_id", uuid(400)}, {"instance_id", uuid(101)}, {"annotation_kind", "arrow"},
                             {"points", JsonArray{0, 0, 1, 1}}};
    }
    // A tombstone has an empty payload; the study and instance it concerned can't be read from it.
    JsonObject doc = with(envelope("dental.imaging_advanced", r.schema, r.kind, "patient", kPatient, r.id, r.tombstone ? JsonObject{} : payload),
                          {{"patient_id", kPatient}, {"recorded_at", at(r.minute)}});
    if (!r.correctionOf.isEmpty())
        doc.insert(QStringLiteral("correction_of_id"), r.correctionOf);
    if (r.tombstone)
        doc.insert(QStringLiteral("deleted_at"), at(r.minute));
    return doc;
}

Rec study(const char* id, int minute, int studyNo = 1) { return Rec{id, "dental.imaging_study.v1", "recorded", minute, studyNo}; }
Rec instance(const char* id, int minute, int instanceNo, int studyNo = 1)
{
    return Rec{id, "dental.imaging_instance.v1", "recorded", minute, studyNo, instanceNo};
}
// Takes the record by value, so the original stays usable and calls can be nested. It sets the
// kind as well as the target, overwriting a kind set earlier.
Rec correcting(Rec r, const char* target, const char* kind = "corrected")
{
    r.correctionOf = QString::fromLatin1(target);
    r.kind = kind;
    return r;
}
// Changes the kind without naming a target. For "entered_in_error" that difference decides whether
// the record has any effect, as the case table shows.
Rec kind(Rec r, const char* k)
{
    r.kind = k;
    return r;
}

// A record that fails to decode would silently drop out of the fold and could make a case pass for
// the wrong reason. The check names that record and lets the rest continue.
QList<ClinicalResourceDecodeResult> results(const QList<Rec>& recs)
{
    QList<ClinicalResourceDecodeResult> out;
    for (const Rec& r : recs) {
        out.append(decode(document(r)));
        EXPECT_TRUE(out.last().isSupported()) << r.id.toStdString();
    }
    return out;
}

// "study@minute[resource:instance-number, ...]" per study view, in result order.
QStringList picture(const QList<Rec>& recs)
{
    QStringList out;
    for (const ImagingStudyView& s : ImagingHistory::fold(results(recs)).studies) {
        QStringList instances;
        for (const ImagingInstanceView& i : s.instances)
            instances << i.resourceId + u':' + QString::number(i.instanceId.right(3).toInt() - 100);
        // Undoes the numbering: the last three digits "101" minus 100 give instance 1. Characters
        // 14 and 15 of the ISO time are the minute, so 09:10 appears as "10".
        out << QString::number(s.studyId.right(3).toInt()) + u'@' + s.recordedAt.toIsoMicros().mid(14, 2) + u'['
                   + instances.join(u',') + u']';
    }
    return out;
}

} // namespace

TEST(ImagingHistory, WinnersByCausalityThenTimeThenId)
{
    struct Case {
        const char* name;
        QList<Rec> records;
        QStringList expected;
    };
    // Within one study or instance a correction beats its target even if recorded earlier: s-b at
    // minute 10 wins over s-a at 30. Unrelated records go by time, then by id. The winner is
    // chosen first and its kind looked at afterwards, so a later entered-in-error record takes the
    // whole instance out instead of bringing the earlier one back. A study's time comes from its
    // study record, or without a valid one from its latest instance: minutes 7 and 4 give 07.
    const Case cases[] = {
        {"empty input", {}, {}},
        {"a correction recorded earlier wins by causality",
         {study("s-a", 30), correcting(study("s-b", 10), "s-a")}, {"1@10[]"}},
        {"unrelated records with equal times: the greater id wins",
         {instance("i-b", 5, 1), instance("i-a", 5, 1), study("s", 1)}, {"1@01[i-b:1]"}},
        {"unrelated records: the later recorded wins",
         {instance("i-z", 5, 1), instance("i-a", 6, 1)}, {"1@06[i-a:1]"}},
        {"a chain wins in any input order",
         {correcting(instance("i-c", 1, 1), "i-b"), instance("i-a", 9, 1), correcting(instance("i-b", 2, 1), "i-a")},
         {"1@01[i-c:1]"}},
        // i-x and i-y correct each other: neither is after the other, and the loop ends the
        // walk, so i-out (later) wins over both.
        {"a correction loop is no causality",
         {correcting(instance("i-x", 1, 1), "i-y"), correcting(instance("i-y", 2, 1), "i-x"), instance("i-out", 3, 1)},
         {"1@03[i-out:1]"}},
        {"an instance entered in error is dropped; its study stays",
         {study("s", 1), instance("i-a", 2, 1), kind(instance("i-e", 3, 1), "entered_in_error")}, {"1@01[]"}},
        {"a study entered in error is dated by its latest instance",
         {study("s", 1), kind(study("s-e", 2), "entered_in_error"), instance("i-a", 7, 1), instance("i-b", 4, 2)},
         {"1@07[i-a:1,i-b:2]"}},
        {"a study entered in error without instances is gone",
         {study("s", 1), kind(study("s-e", 2), "entered_in_error")}, {}},
        {"instances without a study record form their own view", {instance("i-a", 4, 1, 7)}, {"7@04[i-a:1]"}},
        {"an entered-in-error record naming a target is ignored",
         {study("s", 1), instance("i-a", 2, 1), correcting(instance("i-e", 9, 1), "i-a", "entered_in_error")},
         {"1@01[i-a:1]"}},
        {"tombstones, rejected payloads and annotations change nothing",
         {study("s", 1), instance("i-a", 2, 1), [] { Rec r = instance("i-t", 9, 1); r.tombstone = true; return r; }(),
          Rec{"n-1", "dental.imaging_annotation.v1", "recorded", 9}},
         {"1@01[i-a:1]"}},
        {"studies newest first, equal times by study id",
         {study("s3", 5, 3), study("s1", 5, 1), study("s2", 8, 2)}, {"2@08[]", "1@05[]", "3@05[]"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(picture(c.records), c.expected) << c.name;
}

TEST(ImagingHistory, InstancesBySeriesThenInstanceAndTheirValues)
{
    Rec first = instance("i-1", 1, 1);
    first.series = 2;
    Rec second = instance("i-2", 1, 2);
    second.series = 1;
    Rec third = instance("i-3", 1, 3);
    third.series = 1;
    // The input order differs from the expected one, so the result can't come from keeping the
    // input as it was.
    QList<ClinicalResourceDecodeResult> in = results({third, first, second});
    // A record the admission refuses (a bad hash) is left out.
    in.append(decode(withPayload(document(instance("i-bad", 9, 1)), {{"sha256", "x"}})));
    const QList<ImagingStudyView> studies = ImagingHistory::fold(in).studies;
    ASSERT_EQ(studies.size(), 1);
    QStringList order;
    for (const ImagingInstanceView& v : studies.first().instances)
        order << v.resourceId;
    // The series is compared before the instance: i-1 has the lowest instance number but belongs
    // to series 2 and comes last. The refused i-bad names the same instance at minute 9 and would
    // have replaced i-1 had it been admitted.
    EXPECT_EQ(order, (QStringList{"i-2", "i-3", "i-1"}));
    const ImagingInstanceView& v = studies.first().instances.first();
    EXPECT_EQ(v.seriesId, uuid(201));
    EXPECT_EQ(v.byteLength, 12);
    EXPECT_EQ(v.mediaRelativeReference, QStringLiteral("CLINIC7/P0042/2024-05-01/imaging/i-2.dcm"));
    EXPECT_EQ(v.recordedAt, Instant::fromUtc(2024, 5, 1, 9, 1, 0));
}

TEST(ImagingHistory, ThePlainExportListsTheOriginalsOfCurrentInstances)
{
    QList<QByteArray> lines;
    // i-b replaces i-a, and instance 2 has only an entered-in-error record, which leaves a single
    // original to export.
    for (const Rec& r : {study("s", 1), instance("i-a", 2, 1), correcting(instance("i-b", 3, 1), "i-a"),
                         kind(instance("i-gone", 4, 2), "entered_in_error")})
        lines << SyncCanonicalJson::encodeUtf8(JsonValue(document(r)));
    // A negative length makes the record unreadable for the export, which must report it and still
    // list the others.
    lines << SyncCanonicalJson::encodeUtf8(JsonValue(withPayload(document(instance("i-bad", 5, 3)), {{"byte_length", -1}})));
    const DentalPlainExportBundle b = DentalPlainExport::projectJsonlStream(lines);
    ASSERT_EQ(b.media.size(), 1);
    EXPECT_TRUE(b.media[0].kind == DentalPlainMediaKind::dicomOriginal);
    EXPECT_EQ(b.media[0].resourceId, QStringLiteral("i-b"));
    EXPECT_EQ(b.media[0].patientId, kPatient);
    EXPECT_EQ(b.media[0].mediaReference, QStringLiteral("CLINIC7/P0042/2024-05-01/imaging/i-b.dcm"));
    EXPECT_TRUE(b.media[0].archivePath.startsWith(QStringLiteral("dental_media/dicom/")));
    EXPECT_TRUE(b.media[0].archivePath.endsWith(QStringLiteral(".dcm")));
    // Only the unreadable record is disclosed. The replaced i-a and the withdrawn i-gone are
    // ordinary history and raise no warning.
    ASSERT_EQ(b.warnings.size(), 1);
    EXPECT_EQ(b.warnings[0].resourceId, QStringLiteral("i-bad"));
    EXPECT_EQ(b.warnings[0].reason, QStringLiteral("unsupported_schema_or_version"));
    for (const auto& f : b.files)
        if (f.first == DentalPlainExport::kOriginalsFile)
            EXPECT_TRUE(f.second.contains(QStringLiteral("\"resource_id\":\"i-b\""))) << f.second.toStdString();
}

TEST(ImagingHistory, ThePlainExportListsOriginalsByAscendingPatientId)
{
    // The same records under another patient: envelope, scope and stored path.
    const auto of = [](const QString& patient, const Rec& r) {
        // The patient is named in the envelope, the scope and the path, and all three have to
        // change together for the record to stay consistent.
        JsonObject doc = with(document(r), {{"patient_id", patient}, {"scope_id", patient}});
        return withPayload(doc, {{"media_relative_reference",
                                  QStringLiteral("CLINIC7/%1/2024-05-01/imaging/%2.dcm").arg(patient, r.id)}});
    };
    // Lines neither in patient order nor with resource ids that follow it.
    QList<QByteArray> lines;
    // Line order, study number and recording time each suggest a different sequence from the
    // patient ids, so none of them can produce the expected result by chance. Three patients also
    // use the same instance number, and each must keep its own original.
    for (const JsonObject& doc : {of("P0042", instance("i-a", 1, 1)), of("P0100", instance("i-b", 2, 1, 3)),
                                  of("P0007", instance("i-z", 3, 1, 2)), of("P0042", instance("i-c", 4, 2))})
        lines << SyncCanonicalJson::encodeUtf8(JsonValue(doc));
    const DentalPlainExportBundle b = DentalPlainExport::projectJsonlStream(lines);
    // The message is evaluated only when the assertion fails, so first() isn't called on an empty
    // list.
    ASSERT_TRUE(b.warnings.isEmpty()) << b.warnings.first().resourceId.toStdString();
    QStringList order;
    for (const DentalPlainMediaReference& m : b.media) {
        EXPECT_TRUE(m.kind == DentalPlainMediaKind::dicomOriginal);
        // Guards against a reference that pairs one patient's id with another's file after the
        // sorting.
        EXPECT_TRUE(m.mediaReference.contains(m.patientId)) << m.mediaReference.toStdString();
        order << m.patientId + u':' + m.resourceId;
    }
    // Patients ascend as text, and P0042's two originals stay together although another patient's
    // lines lie between them in the input.
    EXPECT_EQ(order, (QStringList{"P0007:i-z", "P0042:i-a", "P0042:i-c", "P0100:i-b"}));
}
