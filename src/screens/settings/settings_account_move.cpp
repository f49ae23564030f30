/*
 * Carries the clinic over to another Google account as a sequence that can break off partway and
 * be taken up again. move checks the typed e-mail, has the port prepare the change, stores the
 * result through remember and hands over to finish, which signs in and claims. The lasting record
 * is the setting under PendingDriveRebind::kSettingKey, so it has to be written before the
 * sign-out and cleared after the claim. Failures of the port or the store come back as a sentence
 * and a tone for the page to show.
 */
#include "screens/settings/settings_account_move.h"

#include "runtime/debug_log.h"
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"

namespace {

void logLine(const QString& line) { DebugLog::print(QStringView(), line); }

bool isEmailPart(QStringView part)
{
    if (part.isEmpty())
        return false;
    for (const QChar c : part) {
        if (c == u'@' || c.isSpace())
            return false;
    }
    return true;
}

}  // namespace

SettingsAccountMove::SettingsAccountMove(std::shared_ptr<Port> port, Settings settings)
    : _port(std::move(port)), _settings(std::move(settings))
{
}

QString SettingsAccountMove::finishTrailing()
{
    return QStringLiteral(". This device did not see whether the move went through — the Google Drive backup card in "
                          "Settings names the account the backup is using, and the account-move tile there can finish "
                          "it, which is safe to run again, or clear it.");
}

bool SettingsAccountMove::isAcceptableEmail(const QString& email)
{
    // size() counts UTF-16 units and both limits are included, so 3 and 254 pass while 2 and 255
    // do not. Capitals are refused here, not corrected; the page lowers the text before it calls
    // move.
    if (email.size() < 3 || email.size() > 254 || email != email.toLower())
        return false;
    const qsizetype at = email.indexOf(u'@');
    if (at < 0)
        return false;
    // The split is at the first at sign, so a second one falls into the right-hand part and
    // isEmailPart refuses it. With the sign at index 1 of a 3-character text, left(1) and mid(2)
    // give one character each.
    return isEmailPart(QStringView(email).left(at)) && isEmailPart(QStringView(email).mid(at + 1));
}

SettingsAccountMove::Message SettingsAccountMove::move(const QString& email, std::optional<PendingDriveRebind>* recorded)
{
    // Filled before the first early return, so that a refused e-mail or a failed preparation still
    // tells the caller about a move left from earlier.
    if (recorded)
        *recorded = pending();
    if (!isAcceptableEmail(email))
        return {QStringLiteral("That does not look like an email address."), ClinicalStatusTone::danger};
    Prepared prepared;
    try {
        prepared = _port->prepareRebind(email);
    } catch (const ArgumentError&) {
        return {QStringLiteral("That does not look like an email address."), ClinicalStatusTone::danger};
    } catch (const FormatError&) {
        // The registry coordinator's own check of the e-mail ("invalid rebind email").
        return {QStringLiteral("That does not look like an email address."), ClinicalStatusTone::danger};
    } catch (...) {
        return RegistryFailureSentences::ceremonyFailure(std::current_exception(), QStringLiteral("prepare the account move"),
                                                         true);
    }
    const PendingDriveRebind move{prepared.pendingId, prepared.email, prepared.expiresAt};
    Message failure;
    // Nothing has been signed out yet. Stopping here when the record did not hold leaves the
    // device on its present account, where the move can simply be started again.
    if (!remember(move, &failure))
        return failure;
    if (recorded)
        *recorded = move;
    bool finished = false;
    Message outcome = finish(move, &finished);
    if (recorded && finished)
        *recorded = std::nullopt;
    return outcome;
}

bool SettingsAccountMove::remember(const PendingDriveRebind& move, Message* failure)
{
    try {
        const QString text = move.encode();
        _settings.save(PendingDriveRebind::kSettingKey, text);
        // A missing setting reads as nullopt, which differs from the text as well, so a save that
        // quietly did nothing is caught like a changed value. The throw ends in the same catch as
        // a failing save.
        if (_settings.get(PendingDriveRebind::kSettingKey) != text)
            throw StateError(QStringLiteral("pending_move_not_saved"));
        return true;
    } catch (...) {
        logLine(QStringLiteral("Settings: could not record the pending move (")
                + HalvyraError::typeNameOf(std::current_exception()) + u')');
        if (failure)
            *failure = {QStringLiteral("Could not save the account move on this device. You are still signed in; retry "
                                       "before changing accounts."),
                        ClinicalStatusTone::danger};
        return false;
    }
}

SettingsAccountMove::Message SettingsAccountMove::finish(const PendingDriveRebind& move, bool* finished)
{
    if (finished)
        *finished = false;
    try {
        _port->signOut();
        _port->signInForRegistryAndDrive();
        const QString display = TextUtils::trim(_port->claimRebind(move.pendingId));
        // The claim has gone through, so the record goes before consent is asked: what can still
        // fail concerns Drive access on this device, not the move.
        forget();
        if (finished)
            *finished = true;
        bool consent = false;
        // Consent has a catch of its own because the outer one would report a completed move as
        // unfinished. A throw counts as consent not given and leads to the warning sentence.
        try {
            consent = _port->ensureDriveConsent();
        } catch (...) {
            logLine(QStringLiteral("Settings: Drive consent after the move failed (")
                    + HalvyraError::typeNameOf(std::current_exception()) + u')');
        }
        const QString account = display.isEmpty() ? move.expectedEmail : display;
        if (consent)
            return {QStringLiteral("Clinic moved to ") + account
                        + QStringLiteral(". The backup uploads to the new account from the next sync; other devices must "
                                         "sign in with it."),
                    ClinicalStatusTone::success};
        return {QStringLiteral("Clinic moved to ") + account
                    + QStringLiteral(", and other devices must sign in with it. Google Drive on this device is not "
                                     "connected to the new account yet — use \"Connect Google Drive\" below to resume the "
                                     "backup."),
                ClinicalStatusTone::warning};
    } catch (...) {
        return RegistryFailureSentences::ceremonyFailure(std::current_exception(), QStringLiteral("finish the account move"),
                                                         false, finishTrailing());
    }
}

SettingsAccountMove::Message SettingsAccountMove::abandon()
{
    forget();
    return {QStringLiteral("The unfinished move was cleared from this device. The Google Drive backup card names the "
                           "account the backup is using."),
            ClinicalStatusTone::success};
}

void SettingsAccountMove::forget()
{
    try {
        _settings.save(PendingDriveRebind::kSettingKey, QString());
    } catch (...) {
        logLine(QStringLiteral("Settings: could not clear the pending move (")
                + HalvyraError::typeNameOf(std::current_exception()) + u')');
    }
}

std::optional<PendingDriveRebind> SettingsAccountMove::pending() const
{
    try {
        return PendingDriveRebind::decode(_settings.get(PendingDriveRebind::kSettingKey));
    } catch (...) {
        return std::nullopt;
    }
}
