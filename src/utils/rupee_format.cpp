/*
 * Formats an amount by rounding its magnitude to text first and then grouping the digits of that
 * text. A NaN or infinite amount is shown as zero.
 */
#include "utils/rupee_format.h"

#include "runtime/number_text.h"

#include <cmath>
#include <QStringList>

QString RupeeFormat::text(double amount)
{
    if (!std::isfinite(amount))
        amount = 0;
    QString fixed = NumberText::fixedText(std::fabs(amount), 2);
    // The sign is decided after rounding, so -0.004 shows as zero without a minus.
    const bool negative = amount < 0 && fixed != QLatin1String("0.00");
    const qsizetype dot = fixed.indexOf(u'.');
    QString whole = fixed.left(dot);
    const QString fraction = fixed.mid(dot);
    // The last three digits, then groups of two.
    QString grouped;
    if (whole.size() > 3) {
        QString head = whole.left(whole.size() - 3);
        const QString tail = whole.right(3);
        QStringList groups;
        // For 1234567 the head is "1234": "34" is taken, "12" remains, and the result is
        // "12,34,567".
        while (head.size() > 2) {
            groups.prepend(head.right(2));
            head.chop(2);
        }
        if (!head.isEmpty())
            groups.prepend(head);
        grouped = groups.join(u',') + u',' + tail;
    } else {
        grouped = whole;
    }
    return (negative ? QStringLiteral("-") : QString()) + QStringLiteral("\u20B9") + grouped + fraction;
}
