#pragma once

#include "screens/backup/backup_screens_environment.h"

#include <QWidget>

class ClinicalButton;
class ClinicalTextField;
class ClinicalTextLabel;

// "Check a backup file": a ".hvbackup" or ".hvdb" file and its passphrase; answers "This
// backup works" with what it holds, or "This backup cannot be trusted". Nothing on the
// device or in the file changes. Administrators only.
class BackupCheckScreen : public QWidget {
    Q_OBJECT
public:
    explicit BackupCheckScreen(BackupScreensEnvironment env, QWidget* parent = nullptr);

    ClinicalTextField* passphraseField() const { return _passphrase; }
    ClinicalButton* chooseButton() const { return _choose; }
    ClinicalButton* checkButton() const { return _check; }
    QString outcomeText() const;
    void setChosenFile(const QString& path);

Q_SIGNALS:
    void finished();

private:
    void choose();
    void check();
    void setWorking(bool working);

    BackupScreensEnvironment _env;
    QString _file;
    ClinicalTextLabel* _fileLabel = nullptr;
    ClinicalTextField* _passphrase = nullptr;
    ClinicalButton* _choose = nullptr;
    ClinicalButton* _check = nullptr;
    ClinicalTextLabel* _outcome = nullptr;
};
