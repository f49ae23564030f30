/*
 * Turns the outcome of a patient erasure into one sentence for the user. A receipt comes either
 * from refused(), which sets a reason, or from fromCommit(), which copies the counts of a finished
 * erasure and leaves the reason empty. summary() relies on that difference alone to choose between
 * the two wordings.
 */
#include "services/privacy/erasure_receipt.h"

ErasureReceipt ErasureReceipt::refused(const QString& reason)
{
    // The counts stay 0 and erasedAt stays empty, so a refusal never looks like a partial erasure.
    ErasureReceipt r;
    r.reason = reason;
    return r;
}

ErasureReceipt ErasureReceipt::fromCommit(const PatientErasureCommit& c)
{
    ErasureReceipt r;
    r.erasedAt = c.erasedAt;
    r.visits = c.appointments;
    r.bills = c.bills;
    r.documents = c.documents;
    r.ratings = c.ratings;
    r.syncedMessages = c.syncedMessages;
    r.legacyMessages = c.legacyMessages;
    r.pendingUploads = c.pendingUploads;
    r.liveClinicalResources = c.liveClinicalResources;
    r.deletedClinicalResources = c.deletedClinicalResources;
    r.mediaQueued = c.mediaQueued;
    r.mediaPending = c.mediaPending;
    r.mediaBlocked = c.mediaBlocked;
    return r;
}

QString ErasureReceipt::summary() const
{
    // An empty text would still count as a refusal, because only the presence of a reason is
    // tested.
    if (reason)
        return QStringLiteral("Not erased. ") + *reason;
    QString media;
    if (mediaQueued == 0)
        media = QStringLiteral("No managed files required cleanup.");
    else if (mediaPending > 0 || mediaBlocked >= 1)
        media = QStringLiteral("Media cleanup is still pending: %1 queued for retry, %2 blocked for review. The record "
                               "erasure is already committed.")
                    .arg(mediaPending)
                    .arg(mediaBlocked);
    else
        media = QStringLiteral("%1 files removed from managed storage.").arg(mediaQueued - mediaPending - mediaBlocked);
    // The arg() calls bind to the middle literal only, before the pieces are added together. The
    // media text and the date are therefore never searched for placeholders. The nine calls must
    // keep the order of the numbers in the text.
    return QStringLiteral("Erased on ") + erasedAt.value_or(QString()) + QStringLiteral(": ")
           + QStringLiteral("%1 visits, %2 bills, %3 documents, %4 ratings, %5 synced messages, %6 legacy messages "
                            "scrubbed, %7 pending uploads, %8 live clinical resources, %9 previously deleted clinical "
                            "resources re-scrubbed. ")
                 .arg(visits)
                 .arg(bills)
                 .arg(documents)
                 .arg(ratings)
                 .arg(syncedMessages)
                 .arg(legacyMessages)
                 .arg(pendingUploads)
                 .arg(liveClinicalResources)
                 .arg(deletedClinicalResources)
           + media + QStringLiteral(" Identifiers remain as a tombstone so the deletion reaches your other devices.");
}
