#pragma once

#include <QString>
#include <QStringList>

// The validated tenant identity of a registry clinic: the namespace bound to the
// database (the clinic's UUID) and the other namespace forms under which the same
// clinic's data may have been stored. Stored tenant namespaces are matched against
// allFingerprints().
class ValidatedTenantIdentity {
public:
    ValidatedTenantIdentity(QString primaryNamespace, QStringList furtherFingerprints);

    const QString& primaryNamespace() const { return _primaryNamespace; }
    // Insertion-ordered, no repeats.
    const QStringList& furtherFingerprints() const { return _furtherFingerprints; }
    // A new ordered set: the primary namespace first, then every further fingerprint.
    QStringList allFingerprints() const;
    bool matches(const QString& storedNamespace) const;

private:
    QString _primaryNamespace;
    QStringList _furtherFingerprints;
};
