/*
 * Holds the built-in wordings as one list, built on first use and then shared by reference. Each
 * body is written as a list of lines whose "{{name}}" blanks are filled later by
 * CertificateTemplate::resolve().
 */
#include "services/certificates/shipped_certificate_templates.h"

namespace {

// An empty entry in the lines becomes a blank line between paragraphs once they are joined. The
// values are given by position, so they depend on the order of CertificateTemplate's members.
CertificateTemplate shipped(const char* id, const char* title, const QStringList& lines)
{
    return CertificateTemplate{QString::fromUtf8(id), QString::fromUtf8(title), lines.join(u'\n'), true};
}

}  // namespace

const QList<CertificateTemplate>& ShippedCertificateTemplates::all()
{
    // The ids are part of the settings keys: after renaming one, a clinic's stored rewording would
    // no longer replace the shipped template and both would be listed. Blanks without a fixed
    // label, such as fit_for and remarks, get one derived from the name by labelFor().
    static const QList<CertificateTemplate> templates{
        shipped("sick-leave", "Sick leave certificate",
                {QStringLiteral("This is to certify that {{patient_name}} (Patient No. {{patient_number}}) was examined by "
                                "me on {{date}} and is advised rest from {{from_date}} to {{to_date}} ({{days}} days) on "
                                "account of {{diagnosis}}."),
                 QString(), QStringLiteral("The patient may resume duties from {{fit_from}}.")}),
        shipped("fitness", "Fitness certificate",
                {QStringLiteral("This is to certify that {{patient_name}} (Patient No. {{patient_number}}) was examined by "
                                "me on {{date}} and is found fit to {{fit_for}} with effect from {{fit_from}}."),
                 QString(), QStringLiteral("{{remarks}}")}),
        shipped("referral", "Referral letter",
                {QStringLiteral("Dear {{referred_to}},"), QString(),
                 QStringLiteral("Thank you for seeing {{patient_name}} (Patient No. {{patient_number}}), whom I examined on "
                                "{{date}}."),
                 QString(), QStringLiteral("Reason for referral: {{reason}}"), QString(), QStringLiteral("Summary: {{summary}}"),
                 QString(), QStringLiteral("I would be grateful for your opinion and further management.")}),
        shipped("medical-summary", "Medical summary",
                {QStringLiteral("Patient: {{patient_name}} (No. {{patient_number}})"), QStringLiteral("Consulted on: {{date}}"),
                 QString(), QStringLiteral("Summary: {{summary}}"), QString(), QStringLiteral("Advice: {{advice}}")}),
    };
    return templates;
}

// Compares the exact id, case included, and looks only at the built-in list, so a reworded shipped
// template still counts.
bool ShippedCertificateTemplates::isShippedId(const QString& id)
{
    for (const CertificateTemplate& t : all())
        if (t.id == id)
            return true;
    return false;
}
