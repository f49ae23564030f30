#pragma once

#include "screens/backup/backup_screens_environment.h"
#include "widgets/clinical/clinical_dialog_kind.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QPointer>
#include <QString>
#include <functional>

class QWidget;

// The three file actions of the Settings page's "Backup and sync" section: back this clinic up
// to an encrypted file, check such a file, and restore this clinic from one. Each asks what it
// needs in dialogs over the page (the file, the passphrase, a confirmation), takes its
// privileged grant, runs the service off the UI thread while the page's backup busy flag is
// set, and reports in one snackbar or in a dialog with a single "Close" button.
class ClinicBackupActions {
public:
    ClinicBackupActions() = delete;

    // Where the actions show themselves: the page (dialogs go over its navigator; the actions end
    // when it is gone), its snackbar and its backup busy flag.
    struct Host {
        QPointer<QWidget> page;
        std::function<void(const QString& text, ClinicalStatusTone tone)> showStatus;
        std::function<bool()> isBusy;
        std::function<void(bool busy)> setBusy;
    };

    static void exportClinicToFile(const Host& host, const BackupScreensEnvironment& env);
    static void verifyClinicBackup(const Host& host, const BackupScreensEnvironment& env);
    static void restoreClinicFromFile(const Host& host, const BackupScreensEnvironment& env);

    // A report shown as a snackbar or in a dialog.
    struct Message {
        QString text;
        ClinicalStatusTone tone = ClinicalStatusTone::danger;
    };
    struct Outcome {
        ClinicalDialogKind kind = ClinicalDialogKind::information;
        QString title;
        QString message;
    };
    static Message exportResult(const ClinicBackupReport& report);
    static Outcome verifyOutcome(const ClinicBackupReport& report, bool fullArchive);
    static Outcome restoreOutcome(const ClinicBackupReport& report, bool fullArchive);
    static Message restoreRefusal(const QString& code, bool fullArchive);
    // The passphrase prompt's message for a file of this kind (check and restore).
    static QString passphraseMessage(bool fullArchive);
    static QString restoreConfirmation(bool fullArchive, const QString& path);
};
