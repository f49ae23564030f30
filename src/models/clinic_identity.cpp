/*
 * Settles once, in from, which source supplies each text and trims it, so that the line builders
 * can decide what to print with a plain empty test. Fields filled in any other way must be trimmed
 * too, or a blank would print as a value.
 */
#include "models/clinic_identity.h"

#include "runtime/text_utils.h"

ClinicIdentity ClinicIdentity::from(const DoctorProfile& profile, const QString& nameSetting, const QString& phoneSetting)
{
    ClinicIdentity out;
    // Trims before testing, so a first choice of nothing but spaces gives way to the second. The
    // result is empty when both are blank.
    const auto pick = [](const QString& first, const QString& second) {
        const QString a = TextUtils::trim(first);
        return a.isEmpty() ? TextUtils::trim(second) : a;
    };
    out.name = pick(profile.clinicName(), nameSetting);
    if (out.name.isEmpty())
        out.name = QStringLiteral("Halvyra");
    out.nameHindi = TextUtils::trim(profile.clinicNameHindi());
    out.address = pick(profile.clinicFullAddress(), profile.clinicAddress());
    out.phone = pick(profile.clinicPhone(), phoneSetting);
    out.phoneSecondary = TextUtils::trim(profile.clinicPhoneSecondary());
    out.establishmentRegNo = TextUtils::trim(profile.clinicalEstablishmentRegNo());
    out.doctorName = TextUtils::trim(profile.doctorName());
    out.doctorNameHindi = TextUtils::trim(profile.doctorNameHindi());
    out.qualification = TextUtils::trim(profile.qualification());
    out.registrationNumber = TextUtils::trim(profile.registrationNumber());
    out.council = TextUtils::trim(profile.registrationCouncil());
    return out;
}

QStringList ClinicIdentity::contactLines() const
{
    QStringList lines;
    if (!address.isEmpty())
        lines << address;
    // Both phones share one line: 111 and 222 give "Phone: 111 / 222", and a secondary number
    // alone gives "Phone: 222" with no stray slash.
    QString phones = phone;
    if (!phoneSecondary.isEmpty())
        phones = phones.isEmpty() ? phoneSecondary : phones + QStringLiteral(" / ") + phoneSecondary;
    if (!phones.isEmpty())
        lines << QStringLiteral("Phone: ") + phones;
    if (!establishmentRegNo.isEmpty())
        lines << QStringLiteral("Clinic Reg. No. ") + establishmentRegNo;
    return lines;
}

// The number decides: a council recorded without one prints nothing.
QString ClinicIdentity::registrationLine() const
{
    if (registrationNumber.isEmpty())
        return QString();
    QString line = QStringLiteral("Reg. No. ") + registrationNumber;
    if (!council.isEmpty())
        line += QStringLiteral(", ") + council;
    return line;
}
