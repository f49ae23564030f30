/*
 * Builds a snapshot of the clinic's standing as rows of title, value, detail and state, and stores
 * the time of a successful backup check. read() pulls its input through the callbacks in _b,
 * substitutes a default where one it uses is empty, appends the rows in display order and then
 * counts the unrecorded ones. The sentence helpers turn a day count into wording, while read()
 * picks the row's state from the same count and limit, so wording and state have to change
 * together. recordBackupVerified() writes the setting that a later read() turns into the last
 * backup row.
 */
#include "services/privacy/compliance_status_service.h"

#include "runtime/clock.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/local_db/local_db_service.h"
#include "services/privacy/privacy_notice_store.h"
#include "services/privacy/retention_service.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"

#include <QLocale>

const QString ComplianceStatusService::kBackupVerifiedKey = QStringLiteral("compliance_backup_verified_at");

ComplianceStatusService::ComplianceStatusService(Backend backend) : _b(std::move(backend)) {}

const QStringList& ComplianceStatusService::doesNotDo()
{
    // Built on the first call and kept for the life of the program, which is why a reference to it
    // can be returned.
    static const QStringList list{
        QStringLiteral("It does not exchange records with ABDM, any health information exchange, any insurer or any "
                       "government system. There is no ABHA linking and no consent-manager integration."),
        QStringLiteral("It does not record or transmit audio of a consultation. There is no microphone code in this "
                       "application."),
        QStringLiteral("It does not send patient data to the software supplier. The supplier cannot read this clinic's "
                       "records and holds no copy of them."),
        QStringLiteral("It does not make clinical decisions. There is no diagnosis engine, no dose calculator and no "
                       "interaction checker that decides anything for the doctor."),
        QStringLiteral("It does not claim to be a medical device, and is not registered as one."),
    };
    return list;
}

QString ComplianceStatusService::day(const QString& text)
{
    const auto parsed = ClinicDateUtils::parseIso8601(text.trimmed());
    // The original text is returned untrimmed, so a date the clinic typed in free form still shows
    // up instead of vanishing.
    if (!parsed)
        return text;
    // The locale is fixed so that the month name does not follow the language of the device:
    // "2027-03-31" gives "31 Mar 2027".
    return QLocale(QLocale::English, QLocale::India).toString(parsed->date(), QStringLiteral("dd MMM yyyy"));
}

QString ComplianceStatusService::registrationSentence(std::optional<int> days)
{
    // No value means no usable expiry date, which is different from 0, the last day. The tests run
    // from the lowest count upwards, so each one relies on the earlier ones having returned: -1 is
    // expired, 0 ends today, 60 still asks for renewal and 61 is in good standing.
    if (!days)
        return QStringLiteral("Without a date, nothing can warn you before it lapses.");
    if (*days < 0)
        return QStringLiteral("This registration has expired.");
    if (*days == 0)
        return QStringLiteral("This registration ends today.");
    if (*days <= kRegistrationWarningDays)
        return QStringLiteral("Renew within ") + QString::number(*days) + QStringLiteral(" days.");
    return QStringLiteral("In good standing.");
}

QString ComplianceStatusService::backupAgeSentence(std::optional<int> days)
{
    if (!days)
        return QStringLiteral("A backup nobody has opened is a file, not a backup. Settings has a check that opens one and "
                              "counts it.");
    // Zero covers a check less than 24 hours old; a negative count, from a stored time later than
    // now, reads the same.
    if (*days <= 0)
        return QStringLiteral("Checked today.");
    if (*days == 1)
        return QStringLiteral("Checked yesterday.");
    const QString base = QStringLiteral("Checked ") + QString::number(*days) + QStringLiteral(" days ago.");
    // The limit itself still counts as fresh: 90 days gives the plain sentence, 91 adds the
    // reminder. read() uses the same comparison for the state.
    if (*days <= kBackupStaleDays)
        return base;
    return base + QStringLiteral(" A backup checked once a year is a backup nobody has checked.");
}

ComplianceStatus ComplianceStatusService::read() const
{
    const Clock& clock = _b.clock ? *_b.clock : Clock::system();
    // One reading of the clock serves both the registration countdown and the backup age, so the
    // two rows cannot disagree about the present moment.
    const ClinicDateTime now = ClinicDateTime::now(clock).toLocal();
    const DoctorProfile profile = _b.doctorProfile ? _b.doctorProfile() : DoctorProfile();
    const PrivacyNotice notice = _b.notice ? _b.notice() : PrivacyNotice::builtIn();
    const RetentionPolicy policy = _b.policy ? _b.policy() : RetentionPolicy();
    const std::optional<QString> verified = _b.getSetting ? _b.getSetting(kBackupVerifiedKey) : std::nullopt;
    // Without the callback the device counts as not gated, which yields the "Not set up" row.
    const bool gated = _b.isGated && _b.isGated();
    auto blank = [](const QString& s) { return s.trimmed().isEmpty(); };
    const QString notRecorded = QStringLiteral("Not recorded");
    using S = ComplianceState;

    ComplianceStatus status;
    // An alias of status.facts, so each append below lands directly in the result.
    QList<ComplianceFact>& f = status.facts;
    // The braces fill ComplianceFact by position: title, value, detail, state. The state here
    // follows the registration number alone, and the detail follows the authority alone.
    f.append({QStringLiteral("Clinical establishment registration"),
              blank(profile.clinicalEstablishmentRegNo()) ? notRecorded : profile.clinicalEstablishmentRegNo(),
              blank(profile.registeringAuthority()) ? QStringLiteral("Add it in Settings, with the authority and the expiry date.")
                                                    : QStringLiteral("Issued by ") + profile.registeringAuthority(),
              blank(profile.clinicalEstablishmentRegNo()) ? S::unrecorded : S::known});
    const std::optional<int> daysLeft = profile.registrationDaysRemaining(now);
    // A missing day count must be tested before it is dereferenced. With a limit of 60, 61 days
    // left is known, while 60, 0 and -5 all need attention.
    f.append({QStringLiteral("Registration valid until"), daysLeft ? day(profile.registrationValidUntil()) : notRecorded,
              registrationSentence(daysLeft),
              !daysLeft ? S::unrecorded : (*daysLeft > kRegistrationWarningDays ? S::known : S::attention)});
    f.append({QStringLiteral("Prescriber registration"),
              blank(profile.registrationNumber()) ? notRecorded : profile.registrationNumber(),
              blank(profile.registrationCouncil()) ? QStringLiteral("Printed on every prescription this clinic issues.")
                                                   : profile.registrationCouncil(),
              blank(profile.registrationNumber()) ? S::unrecorded : S::known});
    // Either identifier is enough to make the row known. With both present they are joined by a
    // middle dot, HPR first.
    QStringList ids;
    if (!blank(profile.hprId()))
        ids.append(QStringLiteral("HPR ") + profile.hprId());
    if (!blank(profile.hfrId()))
        ids.append(QStringLiteral("HFR ") + profile.hfrId());
    f.append({QStringLiteral("Registry identifiers"), ids.isEmpty() ? notRecorded : ids.join(QStringLiteral(" · ")),
              QStringLiteral("This clinic can record a patient's ABHA and print its own registry numbers. It does not "
                             "exchange records with ABDM, does not link care contexts, and is not an ABDM-integrated health "
                             "information provider."),
              ids.isEmpty() ? S::unrecorded : S::known});
    f.append({QStringLiteral("Privacy notice"), QStringLiteral("Version ") + notice.version,
              QString::number(notice.items.size())
                  + QStringLiteral(" statements. Every consent records the version in force when it was taken."),
              S::known});
    // Each arg() call fills the lowest numbered placeholder left, so the order of the calls
    // matters. A policy with majority age 18, paediatric years 3 and medico-legal years 10 reads
    // "to age 18 plus 3 years; medico-legal 10 years".
    f.append({QStringLiteral("How long records are kept"),
              QString::number(policy.standardYears) + QStringLiteral(" years after the last contact"),
              QStringLiteral("Paediatric records to age %1 plus %2 years; medico-legal %3 years. Nothing is deleted "
                             "automatically.")
                  .arg(policy.majorityAge)
                  .arg(policy.paediatricYears)
                  .arg(policy.medicoLegalYears),
              S::known});
    f.append({QStringLiteral("How long the access log is kept"), QStringLiteral("1 year"),
              QStringLiteral("Who did what on this device. Patients appear by number, never by name."), S::known});
    // An ungated device is reported as unrecorded, so it adds to unrecordedCount like a missing
    // number does.
    f.append({QStringLiteral("Who may use this device"),
              gated ? QStringLiteral("Named users, with PINs") : QStringLiteral("Not set up"),
              gated ? QStringLiteral("Deleting a record, the clinic totals, exporting and this list are limited to a doctor.")
                    : QStringLiteral("Anybody at this computer can do anything the software can do."),
              gated ? S::known : S::unrecorded});
    f.append({QStringLiteral("Encryption"), QStringLiteral("Records are encrypted on this device"),
              QStringLiteral("The clinical database is encrypted at rest, and backups and peer copies are encrypted before "
                             "they leave."),
              S::known});
    std::optional<ClinicDateTime> checked;
    // A stored value that does not parse leaves checked empty, and the row then reads "Never
    // checked", just as if nothing had been saved.
    if (verified)
        if (const auto parsed = ClinicDateUtils::parseIso8601(verified->trimmed()))
            checked = parsed->toLocal();
    std::optional<int> age;
    if (checked) {
        // The age is elapsed time in whole days, not a difference of calendar dates. The division
        // drops the remainder, so 47 hours gives 1 and reads as yesterday.
        const std::int64_t micros = now.instant().micros() - checked->instant().micros();
        age = int(micros / (86'400LL * 1'000'000LL));
    }
    // age is set exactly when checked is, so testing checked is enough before dereferencing age.
    f.append({QStringLiteral("Last verified backup"),
              checked ? QLocale(QLocale::English, QLocale::India).toString(checked->date(), QStringLiteral("dd MMM yyyy"))
                      : QStringLiteral("Never checked"),
              backupAgeSentence(age), !checked ? S::unrecorded : (*age <= kBackupStaleDays ? S::known : S::attention)});
    f.append({QStringLiteral("What a patient can ask for"), QStringLiteral("A copy, a correction, and to stop being messaged"),
              QStringLiteral("All three are available on the patient record today. The clinical record of treatment cannot "
                             "be deleted on request, and the privacy notice says why."),
              S::known});
    status.doesNotDo = doesNotDo();
    // Has to run after the last append. Rows that need attention are not counted, because their
    // value is recorded.
    for (const ComplianceFact& fact : f)
        if (fact.state == S::unrecorded)
            ++status.unrecordedCount;
    return status;
}

// Call it only after a check that succeeded, since the time is stored with no further test. The
// backend must supply saveSetting: unlike the callbacks in read(), it has no fallback, and calling
// an empty std::function throws.
void ComplianceStatusService::recordBackupVerified()
{
    const Clock& clock = _b.clock ? *_b.clock : Clock::system();
    _b.saveSetting(kBackupVerifiedKey, ClinicDateTime::fromInstant(clock.now(), true).toIsoString());
}
