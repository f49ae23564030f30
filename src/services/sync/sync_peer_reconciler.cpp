/*
 * Walks the source page by page, sending a page's events before asking for the next one, and sums
 * the unavailable counts on the way. Leaving the loop by a break yields interrupted along with the
 * sum so far.
 */
#include "services/sync/sync_peer_reconciler.h"

#include "runtime/state_error.h"
#include "services/sync/sync_exact_envelope_page.h"
#include "services/sync/sync_peer_batch_codec.h"

#include <QSet>

SyncPeerReconciler::SyncPeerReconciler(std::shared_ptr<SyncReconciliationSource> source, CurrencyCheck isCurrent,
                                       Sender send)
    : _source(std::move(source)), _isCurrent(std::move(isCurrent)), _send(std::move(send))
{
}

SyncPeerReconciliationReport SyncPeerReconciler::reconcile()
{
    std::optional<QString> cursor;
    std::int64_t total = 0;
    QSet<QString> seen;
    while (_isCurrent()) {
        const SyncExactEnvelopePage page = _source->readPage(cursor);
        // Asked again because the peer may have stopped being current during the read; that page
        // is then neither counted nor sent.
        if (!_isCurrent())
            break;
        total += page.unavailableCount();
        if (!page.events().isEmpty() && !_send(SyncPeerBatchCodec::encodeV2(page.events())))
            break;
        if (!page.nextCursor()) {
            if (!_isCurrent())
                break;
            const bool complete = total == 0;
            if (!_send(SyncPeerBatchCodec::encodeHistoryStatus(
                    total, complete ? QStringLiteral("complete") : QStringLiteral("peer_history_incomplete"))))
                break;
            return {total, complete ? SyncPeerReconciliationStatus::complete : SyncPeerReconciliationStatus::incomplete};
        }
        const QString& next = *page.nextCursor();
        // The set also catches longer loops: cursors a, b, a throw at the third, where the pass
        // would otherwise keep resending the same pages.
        if (seen.contains(next) || (cursor && *cursor == next))
            throw StateError(QStringLiteral("sync_reconciliation_cursor_did_not_advance"));
        seen.insert(next);
        cursor = next;
    }
    return {total, SyncPeerReconciliationStatus::interrupted};
}
