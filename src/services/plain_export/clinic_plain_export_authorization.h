#pragma once

#include "services/security/privileged_action_grant.h"

#include <QByteArray>
#include <QString>

// Leave to write the whole clinic as plain files: the doctor who asked (staff user id), the
// single-use grant the privileged-action guard gave after their presence confirmation, and the
// action digest (SHA-256 of "clinic-plain-export") the grant is bound to.
struct ClinicPlainExportAuthorization {
    QString userId;
    PrivilegedActionGrant grant;
    QByteArray actionDigest;
};
