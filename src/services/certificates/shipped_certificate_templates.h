#pragma once

#include "services/certificates/certificate_template.h"

#include <QList>

// The four certificates shipped with the program, in order: sick leave, fitness, referral,
// medical summary.
class ShippedCertificateTemplates {
public:
    ShippedCertificateTemplates() = delete;
    static const QList<CertificateTemplate>& all();
    static bool isShippedId(const QString& id);
};
