/*
 * Derives the digest that ties a receipt to one bill and status: bill "B1" moving to "Paid" hashes
 * "bill|B1|status|Paid".
 */
#include "services/bills/bill_status_receipt.h"

#include <QCryptographicHash>

QByteArray BillStatusReceipt::digestFor(const QString& billId, const QString& status)
{
    const QString text = QStringLiteral("bill|") + billId + QStringLiteral("|status|") + status;
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

QString BillStatusReceipt::digestTextFor(const QString& billId, const QString& status)
{
    // The 32 hash bytes become 43 characters without padding.
    return QString::fromLatin1(
        digestFor(billId, status).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}
