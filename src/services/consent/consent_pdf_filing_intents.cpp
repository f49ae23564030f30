/*
 * Builds a table of filing calls that refuses: begin, bind and the erasure queue throw StateError,
 * while the discard and the lookup answer false.
 */
#include "services/consent/consent_pdf_filing_intents.h"

#include "runtime/state_error.h"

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
    // beginBound stays empty, which stands for begin and bind as two commits. Test it before use,
    // since calling an empty std::function throws.
    return out;
}
