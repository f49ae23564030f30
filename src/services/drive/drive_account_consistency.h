#pragma once

#include <QList>
#include <QSet>
#include <QString>

// One device of the clinic and the Google account it uses for Drive (normalised; empty when it
// has none).
struct DriveAccountDevice {
    QString deviceId;
    QString name;
    QString status;
    QString email;
};

// This device's Drive account beside the clinic's devices (this device always among them).
struct DriveAccountConsistency {
    QString currentEmail;
    QList<DriveAccountDevice> devices;

    QList<DriveAccountDevice> authorizedDevices() const
    {
        QList<DriveAccountDevice> out;
        for (const DriveAccountDevice& d : devices)
            if (d.status == QLatin1String("authorized"))
                out.append(d);
        return out;
    }
    QSet<QString> connectedAccounts() const
    {
        QSet<QString> out;
        for (const DriveAccountDevice& d : authorizedDevices())
            if (!d.email.isEmpty())
                out.insert(d.email);
        return out;
    }
    bool hasMismatch() const { return connectedAccounts().size() > 1; }
    QList<DriveAccountDevice> devicesWithDifferentAccount() const
    {
        QList<DriveAccountDevice> out;
        if (currentEmail.isEmpty())
            return out;
        for (const DriveAccountDevice& d : authorizedDevices())
            if (!d.email.isEmpty() && d.email != currentEmail)
                out.append(d);
        return out;
    }
};
