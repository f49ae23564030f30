#pragma once

#include "screens/backup/backup_screens_environment.h"

#include <QWidget>

class ClinicalButton;
class ClinicalTextField;
class ClinicalTextLabel;

// "Restore this clinic from a file": a backup file, the confirmation "Replace this clinic?",
// the backup's passphrase and the PIN; answers "This clinic has been restored" with what came
// back and where the former clinic is kept, or "Restore needs attention". Administrators only.
class ClinicRestoreScreen : public QWidget {
    Q_OBJECT
public:
    explicit ClinicRestoreScreen(BackupScreensEnvironment env, QWidget* parent = nullptr);

    ClinicalButton* chooseButton() const { return _choose; }
    ClinicalButton* confirmButton() const { return _confirm; }
    ClinicalTextField* passphraseField() const { return _passphrase; }
    ClinicalButton* restoreButton() const { return _restore; }
    QString confirmationTitle() const;
    QString confirmationText() const;
    QString outcomeTitle() const;
    QString outcomeText() const;

    // The confirmation's and the outcome's sentences (also the page's).
    static QString confirmationMessage(bool fullArchive, const QString& path);
    static QString reportMessage(const ClinicBackupReport& report, bool fullArchive);
    static QString refusalMessage(const QString& code, bool fullArchive);

Q_SIGNALS:
    void finished();

private:
    void choose();
    void confirm();
    void restore();
    void setWorking(bool working);
    void showOutcome(const QString& title, const QString& text);

    BackupScreensEnvironment _env;
    QString _file;
    bool _fullArchive = false;
    bool _confirmed = false;
    ClinicalButton* _choose = nullptr;
    ClinicalTextLabel* _confirmTitle = nullptr;
    ClinicalTextLabel* _confirmText = nullptr;
    ClinicalButton* _confirm = nullptr;
    ClinicalTextField* _passphrase = nullptr;
    ClinicalButton* _restore = nullptr;
    ClinicalTextLabel* _outcomeTitle = nullptr;
    ClinicalTextLabel* _outcome = nullptr;
};
