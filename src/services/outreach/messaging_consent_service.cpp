/*
 * Answers whether a message may go to a phone and changes the stored limits behind that answer,
 * working through the store that `_deps.limits` supplies. evaluate tests the opt-out list and then
 * the send log, but reserves nothing, so a later recordSent can still refuse. optOut and
 * allowAgain differ only in the flag they pass to mutate. The service in use sits in one
 * mutex-guarded slot, which install replaces and shared copies out, so a holder keeps its service
 * alive across a replacement.
 */
#include "services/outreach/messaging_consent_service.h"

#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/unsupported_error.h"
#include "services/outreach/messaging_limits_store.h"
#include "services/phone_identity.h"

#include <mutex>

QString messagingSendVerdictName(MessagingSendVerdict verdict)
{
    // There is no default, so consentUnavailable and a value outside the enum both reach the last
    // return and get the refusing name.
    switch (verdict) {
    case MessagingSendVerdict::allowed:
        return QStringLiteral("allowed");
    case MessagingSendVerdict::optedOut:
        return QStringLiteral("optedOut");
    case MessagingSendVerdict::tooSoon:
        return QStringLiteral("tooSoon");
    case MessagingSendVerdict::dailyCapReached:
        return QStringLiteral("dailyCapReached");
    case MessagingSendVerdict::consentUnavailable:
        break;
    }
    return QStringLiteral("consentUnavailable");
}

namespace {

std::mutex& slotGuard()
{
    static std::mutex m;
    return m;
}

// Callers hold slotGuard, since the returned reference gives direct access to the shared pointer.
// Empty Dependencies leave `limits` unset, which requireLimits turns into a refusal.
std::shared_ptr<MessagingConsentService>& slot()
{
    static std::shared_ptr<MessagingConsentService> service =
        std::make_shared<MessagingConsentService>(MessagingConsentService::Dependencies{});
    return service;
}

}  // namespace

MessagingConsentService::MessagingConsentService(Dependencies dependencies) : _deps(std::move(dependencies)) {}

MessagingConsentService& MessagingConsentService::instance() { return *shared(); }

std::shared_ptr<MessagingConsentService> MessagingConsentService::shared()
{
    std::lock_guard lock(slotGuard());
    return slot();
}

void MessagingConsentService::install(std::shared_ptr<MessagingConsentService> service)
{
    std::lock_guard lock(slotGuard());
    // A null argument puts the refusing service back, so the slot is never empty and instance can
    // dereference it.
    slot() = service ? std::move(service) : std::make_shared<MessagingConsentService>(Dependencies{});
}

QString MessagingConsentService::dayKey(std::int64_t millis)
{
    // The first ten characters of the ISO text are the date. The cut must match utcDay in the
    // store, which writes the day that evaluate compares with.
    return Instant::fromMillis(millis).toIsoString().left(10);
}

MessagingLimitsStore& MessagingConsentService::requireLimits() const
{
    MessagingLimitsStore* limits = _deps.limits ? _deps.limits() : nullptr;
    if (!limits)
        throw MessagingConsentUnavailable();
    return *limits;
}

bool MessagingConsentService::isOptedOut(const QString& phone, Database* boundDatabase) const
{
    const QString canonical = PhoneIdentity::canonical(phone);
    if (canonical.isEmpty()) {
        // Only a blank phone passes as not opted out. Text without a canonical form might stand
        // for a phone on the list, so it refuses.
        if (TextUtils::trim(phone).isEmpty())
            return false;
        throw MessagingConsentUnavailable();
    }
    MessagingLimitsStore& limits = requireLimits();
    try {
        return limits.optedOutPhones(boundDatabase).contains(canonical);
    } catch (const HalvyraError&) {
        // Closed, a failed query or an unreadable value: never read as an empty list.
        throw MessagingConsentUnavailable();
    }
}

MessagingSendVerdict MessagingConsentService::evaluate(const QString& phone) const
{
    try {
        if (isOptedOut(phone))
            return MessagingSendVerdict::optedOut;
    } catch (const MessagingConsentUnavailable&) {
        return MessagingSendVerdict::consentUnavailable;
    }
    const Clock& clock = _deps.clock ? *_deps.clock : Clock::system();
    // One clock reading serves the log check, the day and the gap, so a midnight between the steps
    // cannot mix two days.
    const std::int64_t nowMs = clock.now().millis();
    MessagingSendLogState log;
    try {
        log = requireLimits().readSendLog(nowMs);
    } catch (const HalvyraError&) {
        // Unreadable, out of bounds (a last send later than now) or closed.
        return MessagingSendVerdict::consentUnavailable;
    }
    // A full count under an earlier day does not block today. When cap and gap both apply, the cap
    // is the answer.
    if (log.day == dayKey(nowMs) && log.count >= MessagingLimitsStore::kDailyCap)
        return MessagingSendVerdict::dailyCapReached;
    // Not tied to the day: the gap also holds across a UTC midnight.
    if (log.lastSentMs > 0) {
        const std::int64_t since = nowMs - log.lastSentMs;
        // With a last send at 10,000, a check at 13,999 gives 3,999 and tooSoon, while 14,000
        // gives 4,000 and passes.
        if (since >= 0 && since < MessagingLimitsStore::kMinimumGapMs)
            return MessagingSendVerdict::tooSoon;
    }
    return MessagingSendVerdict::allowed;
}

void MessagingConsentService::recordSent()
{
    MessagingLimitsStore* limits = _deps.limits ? _deps.limits() : nullptr;
    if (!limits)
        throw StateError(QStringLiteral("Local database is unavailable."));
    const Clock& clock = _deps.clock ? *_deps.clock : Clock::system();
    limits->commitMessagingSendLog(clock.now());
}

void MessagingConsentService::optOut(const QString& phone, const std::function<void(Database& tx)>& alsoInCommit,
                                     bool* alsoDone)
{
    mutate(true, phone, alsoInCommit, alsoDone);
}

void MessagingConsentService::allowAgain(const QString& phone, const std::function<void(Database& tx)>& alsoInCommit,
                                         bool* alsoDone)
{
    mutate(false, phone, alsoInCommit, alsoDone);
}

void MessagingConsentService::mutate(bool add, const QString& phone, const std::function<void(Database& tx)>& alsoInCommit,
                                     bool* alsoDone)
{
    // Cleared before anything can return or throw, so the caller never reads a stale true.
    if (alsoDone)
        *alsoDone = false;
    const QString canonical = PhoneIdentity::canonical(phone);
    if (canonical.isEmpty()) {
        if (TextUtils::trim(phone).isEmpty())
            return;
        throw MessagingConsentUnavailable();
    }
    MessagingLimitsStore& limits = requireLimits();
    try {
        (void)limits.commitMessagingOptOutMutation(add, canonical, alsoInCommit, alsoDone);
    } catch (const FormatError&) {
        throw MessagingConsentUnavailable();
    } catch (const StateError&) {
        throw MessagingConsentUnavailable();
    } catch (const UnsupportedError&) {
        throw MessagingConsentUnavailable();
    }
}
