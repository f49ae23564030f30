#pragma once

// A page inside a navigator for the backup actions: the snackbars and busy flags the actions
// set, and the dialogs they show over the page, read and answered as staff would.

#include "screens/backup/clinic_backup_actions.h"
#include "screens/backup/passphrase_prompt.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>
#include <QVBoxLayout>
#include <memory>
#include <utility>

namespace backuprig {

struct Status {
    QString text;
    ClinicalStatusTone tone;
};

class ActionsPage {
public:
    ActionsPage()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(nav);
        page = new QWidget;
        nav->push(page);
        window.resize(1000, 760);
        window.show();
    }

    ClinicBackupActions::Host host()
    {
        ClinicBackupActions::Host h;
        h.page = page;
        h.showStatus = [this](const QString& text, ClinicalStatusTone tone) { statuses.append({text, tone}); };
        h.isBusy = [this] { return busy; };
        h.setBusy = [this](bool b) {
            busy = b;
            if (b)
                ++busySpells;
        };
        return h;
    }

    ClinicalDialog* dialog() const { return qobject_cast<ClinicalDialog*>(nav->topRoute()); }
    // The dialog's title and message (its first two texts).
    QString title() const { return texts().value(0); }
    QString message() const { return texts().value(1); }
    QStringList texts() const
    {
        QStringList out;
        if (ClinicalDialog* d = dialog())
            for (ClinicalTextLabel* label : d->findChildren<ClinicalTextLabel*>())
                if (label->isVisibleTo(d) && !label->text().isEmpty() && !insideControl(label, d))
                    out.append(label->text());
        return out;
    }
    // A text of a button or of a field (its label, help or error) rather than of the dialog.
    static bool insideControl(const QObject* label, const QObject* dialog)
    {
        for (const QObject* o = label->parent(); o && o != dialog; o = o->parent())
            if (qobject_cast<const ClinicalButton*>(o) || qobject_cast<const ClinicalTextField*>(o))
                return true;
        return false;
    }
    // Waits for a dialog titled `title` on top.
    bool waitForDialog(const QString& titled)
    {
        return QTest::qWaitFor([&] { return dialog() && title() == titled; }, 30'000);
    }
    bool waitForNoDialog()
    {
        return QTest::qWaitFor([&] { return !dialog(); }, 30'000);
    }
    ClinicalButton* button(const QString& name) const
    {
        ClinicalDialog* d = dialog();
        return d ? d->findChild<ClinicalButton*>(name) : nullptr;
    }
    void press(const QString& name)
    {
        ClinicalButton* b = button(name);
        ASSERT_TRUE(b) << name.toStdString();
        b->activate();
    }
    ClinicalTextField* passphraseField() const
    {
        ClinicalDialog* d = dialog();
        return d ? d->findChild<ClinicalTextField*>(QString::fromLatin1(PassphrasePrompt::kFieldName)) : nullptr;
    }
    ClinicalTextField* repeatField() const
    {
        ClinicalDialog* d = dialog();
        return d ? d->findChild<ClinicalTextField*>(QString::fromLatin1(PassphrasePrompt::kRepeatName)) : nullptr;
    }
    // Types the passphrase and presses Enter in the field, as staff do; a new passphrase is
    // typed again in the second field (`again`, or the same text) and Enter pressed there.
    void typePassphrase(const QString& text, std::optional<QString> again = std::nullopt)
    {
        ClinicalTextField* field = passphraseField();
        ASSERT_TRUE(field);
        field->setText(QString());
        QTest::keyClicks(field->lineEditor(), text);
        QTest::keyClick(field->lineEditor(), Qt::Key_Return);
        if (ClinicalTextField* repeat = repeatField()) {
            repeat->setText(QString());
            QTest::keyClicks(repeat->lineEditor(), again.value_or(text));
            QTest::keyClick(repeat->lineEditor(), Qt::Key_Return);
        }
    }
    bool waitForStatus(qsizetype count = 1)
    {
        return QTest::qWaitFor([&] { return statuses.size() >= count; }, 60'000);
    }

    QWidget window;
    ClinicalNavigator* nav = new ClinicalNavigator;
    QWidget* page = nullptr;
    QList<Status> statuses;
    bool busy = false;
    int busySpells = 0;
};

}  // namespace backuprig
