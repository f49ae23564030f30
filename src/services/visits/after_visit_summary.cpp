/*
 * Turns the row of a visit note into the trimmed texts of a patient's summary and picks the parts
 * that go on the page. The fromEncounter overload taking a ClinicIdentity builds on the plain one,
 * so trimming and the fallback clinic name are settled in one place. blocks() then joins the
 * chosen sections with heading() and text(), in the order sections() gives.
 */
#include "services/visits/after_visit_summary.h"

#include "runtime/text_utils.h"
#include "utils/value_text.h"

namespace {

// A null value becomes an empty text here, so blocks() later leaves that section off the page.
QString column(const JsonObject& row, const char* key)
{
    const JsonValue& value = row.value(QString::fromLatin1(key));
    return value.isNull() ? QString() : TextUtils::trim(ValueText::of(value));
}

// 0x7F is the delete character, which lies outside the range below 0x20 and so needs its own test.
bool unfitForFileName(QChar c)
{
    static const QString reserved = QStringLiteral("/\\:*?\"<>|");
    return c.unicode() < 0x20 || c.unicode() == 0x7F || reserved.contains(c);
}

}  // namespace

AfterVisitSummary AfterVisitSummary::fromEncounter(const JsonObject& row, const QString& clinicName,
                                                   const QString& clinicPhone, const QString& patientName,
                                                   const QString& patientId, const QString& visitDate)
{
    AfterVisitSummary s;
    s.clinicName = TextUtils::trim(clinicName);
    if (s.clinicName.isEmpty())
        s.clinicName = QStringLiteral("Halvyra");
    s.clinicPhone = TextUtils::trim(clinicPhone);
    s.signedBy = column(row, "note_signed_by");
    s.patientName = TextUtils::trim(patientName);
    s.patientId = TextUtils::trim(patientId);
    s.visitDate = TextUtils::trim(visitDate);
    s.subjective = column(row, "note_subjective");
    s.objective = column(row, "note_objective");
    s.assessment = column(row, "note_assessment");
    s.plan = column(row, "note_plan");
    return s;
}

AfterVisitSummary AfterVisitSummary::fromEncounter(const JsonObject& row, const ClinicIdentity& clinic,
                                                   const QString& patientName, const QString& patientId,
                                                   const QString& visitDate)
{
    // The phone goes in empty because the clinic's phones arrive through contactLines() below;
    // passing one here as well would give the page two sources for it.
    AfterVisitSummary s = fromEncounter(row, clinic.name, QString(), patientName, patientId, visitDate);
    s.clinicNameHindi = clinic.nameHindi;
    s.clinicLines = clinic.contactLines();
    return s;
}

const QList<AfterVisitSection>& AfterVisitSummary::sections()
{
    static const QList<AfterVisitSection> all{AfterVisitSection::subjective, AfterVisitSection::objective,
                                              AfterVisitSection::assessment, AfterVisitSection::plan};
    return all;
}

QString AfterVisitSummary::heading(AfterVisitSection section)
{
    // The switch has no default, so a compiler that warns about unhandled enum values can point
    // here when a section is added.
    switch (section) {
    case AfterVisitSection::subjective: return QStringLiteral("What you told us");
    case AfterVisitSection::objective: return QStringLiteral("What we examined");
    case AfterVisitSection::assessment: return QStringLiteral("What we found");
    case AfterVisitSection::plan: return QStringLiteral("What to do next");
    }
    return QString();
}

QSet<AfterVisitSection> AfterVisitSummary::defaultChoice() { return {AfterVisitSection::assessment, AfterVisitSection::plan}; }

QString AfterVisitSummary::text(AfterVisitSection section) const
{
    switch (section) {
    case AfterVisitSection::subjective: return subjective;
    case AfterVisitSection::objective: return objective;
    case AfterVisitSection::assessment: return assessment;
    case AfterVisitSection::plan: return plan;
    }
    return QString();
}

QList<AfterVisitBlock> AfterVisitSummary::blocks(const QSet<AfterVisitSection>& chosen) const
{
    QList<AfterVisitBlock> out;
    // Walks the fixed list and not the chosen set, since a QSet has no dependable order. With plan
    // and assessment chosen and an empty plan, only the assessment block comes out.
    for (AfterVisitSection section : sections()) {
        const QString body = TextUtils::trim(text(section));
        if (chosen.contains(section) && !body.isEmpty())
            out.append({section, heading(section), body});
    }
    return out;
}

QString AfterVisitSummary::shareFileName() const
{
    QString id = patientId;
    // Replaces in place, so the length stays the same: "P/12" gives "visit-summary-P_12.pdf".
    for (QChar& c : id)
        if (unfitForFileName(c))
            c = u'_';
    return QStringLiteral("visit-summary-") + id + QStringLiteral(".pdf");
}
