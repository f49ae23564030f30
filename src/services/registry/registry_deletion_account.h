#pragma once

#include <QString>

// The signed-in registry account an account-deletion request is for: the registry's user id
// and its e-mail (1 to 320 characters).
struct RegistryDeletionAccount {
    QString id;
    QString email;
};
