#pragma once

#include <QString>
#include <QStringList>

// What Google granted one sign-in: its tokens (the ID token as received), the scopes
// it granted, and the account from the ID token (issuer, subject, e-mail).
struct GoogleSignInGrant {
    QString idToken;
    QString accessToken;
    QString refreshToken;  // empty unless offline access was asked and granted
    QStringList grantedScopes;
    QString issuer;
    QString subject;
    QString email;

    bool hasScope(const QString& scope) const { return grantedScopes.contains(scope); }
};
