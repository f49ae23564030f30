#pragma once

#include "screens/backup/backup_screens_environment.h"

#include <QWidget>

class ClinicalButton;
class ClinicalTextField;
class ClinicalTextLabel;

// "Back up this clinic to a file": the backup passphrase (checked as it is typed against
// the passphrase rule), then the destination, the administrator's PIN and the full
// backup; the outcome is shown under the button. Administrators only.
class ClinicBackupScreen : public QWidget {
    Q_OBJECT
public:
    explicit ClinicBackupScreen(BackupScreensEnvironment env, QWidget* parent = nullptr);

    ClinicalTextField* passphraseField() const { return _passphrase; }
    ClinicalButton* startButton() const { return _start; }
    QString outcomeText() const;

Q_SIGNALS:
    void finished();

private:
    void start();
    void setWorking(bool working);

    BackupScreensEnvironment _env;
    ClinicalTextField* _passphrase = nullptr;
    ClinicalButton* _start = nullptr;
    ClinicalTextLabel* _outcome = nullptr;
};
