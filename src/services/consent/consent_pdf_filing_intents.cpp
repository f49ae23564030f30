#include "services/consent/consent_pdf_filing_intents.h"

#include "runtime/state_error.h"

#include <mutex>

namespace {

std::mutex& intentsMutex()
{
    static std::mutex m;
    return m;
}

ConsentPdfFilingIntents& current()
{
    static ConsentPdfFilingIntents intents = ConsentPdfFilingIntents::notInstalled();
    return intents;
}

}  // namespace

ConsentPdfFilingIntents ConsentPdfFilingIntents::notInstalled()
{
    ConsentPdfFilingIntents out;
    out.begin = [](const QString&, const QString&, const QString&, const QString&) -> QString {
        throw StateError(QStringLiteral("consent_pdf_filing_intents_not_installed"));
    };
    out.bind = [](const QString&, const QString&, const QString&, const QString&, const QString&, const QString&) {
        throw StateError(QStringLiteral("consent_pdf_filing_intent_missing"));
    };
    out.discardProvenUnfiled = [](const QString&, const std::optional<QString>&, const QString&, const QString&) {
        return false;
    };
    out.queueRejectedForErasure = [](const QString&, const QString&, const QString&, const QString&) {
        throw StateError(QStringLiteral("patient_erasure_cleanup_barrier_unavailable"));
    };
    out.has = [](const QString&) { return false; };
    return out;
}

ConsentPdfFilingIntents ConsentPdfFilingIntents::installed()
{
    std::lock_guard lock(intentsMutex());
    return current();
}

void ConsentPdfFilingIntents::install(ConsentPdfFilingIntents intents)
{
    std::lock_guard lock(intentsMutex());
    const ConsentPdfFilingIntents fallback = notInstalled();
    if (!intents.begin)
        intents.begin = fallback.begin;
    if (!intents.bind)
        intents.bind = fallback.bind;
    if (!intents.discardProvenUnfiled)
        intents.discardProvenUnfiled = fallback.discardProvenUnfiled;
    if (!intents.queueRejectedForErasure)
        intents.queueRejectedForErasure = fallback.queueRejectedForErasure;
    if (!intents.has)
        intents.has = fallback.has;
    current() = std::move(intents);
}
