/*
 * Drives the erase button of a patient's hub through real mouse clicks, with every service behind
 * it replaced by a fake. A press asks whether the user may erase and whether the record is held,
 * then opens a confirmation. Confirming asks for a presence grant, logs the request, erases, logs
 * the erasure and shows a receipt whose closing closes the hub. The tests stop this chain at
 * different points and check that nothing after that point has happened.
 */
#include "screens/patient_hub/patient_erasure_section.h"
#include "services/security/privileged_action_denied.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// Handling one event can post others, so several rounds are run instead of one.
void settle()
{
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// A failed assertion here leaves only this helper, not the calling test, so a missing button is
// reported without being clicked.
void press(ClinicalButton* button)
{
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    settle();
}

QStringList texts(QWidget* root)
{
    QStringList out;
    for (auto* l : root->findChildren<ClinicalTextLabel*>())
        out.append(l->text());
    return out;
}

// A hub stand-in on a navigator, with the erasure section over fakes of the services.
struct Hub {
    QWidget window;
    ClinicalNavigator* nav = new ClinicalNavigator;
    QWidget* hub = new QWidget;
    // The fakes read these fields when they are called, not when the section is built, so a test
    // can change them after construction and before the press.
    bool doctor = true;
    RetentionStatus status;
    bool grantRefused = false;
    QStringList log;
    QStringList erased;
    bool logFails = false;
    bool closed = false;
    PatientErasureSection* section = nullptr;

    // The callbacks capture this object's address, so a Hub must stay where it was built and is
    // not to be copied or moved.
    Hub()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(nav);
        nav->push(hub);
        PatientErasureSection::Options o;
        o.mayErase = [this] { return doctor; };
        o.statusFor = [this](const QString&) { return std::optional<RetentionStatus>(status); };
        o.authorize = [this](const QByteArray&) {
            // A refusal arrives as an exception, not as an empty grant.
            if (grantRefused)
                throw PrivilegedActionDenied(QStringLiteral("presence_cancelled"));
            return PrivilegedActionGrant{};
        };
        o.consume = [](const PrivilegedActionGrant&, const QByteArray&) {};
        o.erase = [this](const QString& n) {
            erased.append(n);
            PatientErasureCommit c;
            c.erasedAt = QStringLiteral("2026-08-05T10:00:00.000000Z");
            return ErasureReceipt::fromCommit(c);
        };
        o.log = [this](const QString& action, const QString&, const QString& id) {
            // The check comes before the append, so a failed write leaves no entry behind.
            if (logFails)
                throw std::runtime_error("access log unavailable");
            log.append(action + ":" + id);
        };
        // The close callback only sets a flag; the hub widget itself stays on the navigator.
        section = PatientErasureSection::of(hub, QStringLiteral("P123"), [] { return true; }, [this] { closed = true; }, o);
        auto* l = new QVBoxLayout(hub);
        l->addWidget(section->section());
        window.resize(1000, 800);
        window.show();
        settle();
    }
    // Background work and the events it posts may still call the fakes, so both are finished
    // before the members they use are destroyed.
    ~Hub()
    {
        QThreadPool::globalInstance()->waitForDone();
        settle();
    }
    // Null while no dialog is open, which the tests use both as a condition to wait for and as
    // proof that none appeared.
    ClinicalDialog* dialog() { return window.findChild<ClinicalDialog*>(); }
    // Looks through all top-level widgets of the process, not just this window, so messages of
    // another Hub still alive are included.
    QStringList snackbars()
    {
        QStringList out;
        for (QWidget* top : QApplication::topLevelWidgets())
            for (auto* s : top->findChildren<ClinicalSnackbar*>())
                out.append(s->message());
        return out;
    }
};

TEST(PatientErasureSectionTest, AReceptionistIsToldOnlyADoctorCanEraseAndNothingIsLogged)
{
    Hub h;
    h.doctor = false;
    press(h.hub->findChild<ClinicalButton*>(QStringLiteral("patient-erase")));
    waitUntil([&] { return !h.snackbars().isEmpty(); });
    EXPECT_EQ(h.snackbars(), QStringList{QStringLiteral("Only a doctor can erase a patient record.")});
    EXPECT_EQ(h.dialog(), nullptr);
    EXPECT_TRUE(h.log.isEmpty());
}

TEST(PatientErasureSectionTest, AHeldRecordIsRefusedBeforeConfirmationEvenForADoctor)
{
    Hub h;
    // The user is still a doctor here, so the hold alone stops the erasure.
    h.status.held = true;
    press(h.hub->findChild<ClinicalButton*>(QStringLiteral("patient-erase")));
    waitUntil([&] { return h.dialog() != nullptr; });
    EXPECT_TRUE(texts(h.dialog()).contains(QStringLiteral("This record cannot be erased yet")));
    EXPECT_TRUE(h.log.isEmpty());
    EXPECT_TRUE(h.erased.isEmpty());
}

TEST(PatientErasureSectionTest, ADoctorConfirmsWithPresenceGetsTheReceiptAndTheHubCloses)
{
    Hub h;
    press(h.hub->findChild<ClinicalButton*>(QStringLiteral("patient-erase")));
    waitUntil([&] { return h.dialog() != nullptr; });
    press(h.dialog()->findChild<ClinicalButton*>(QStringLiteral("patient-erase-confirm")));
    // The dialog is looked up afresh on each pass and tested for null, because the one holding the
    // receipt button appears only after the erasure has run.
    waitUntil([&] { return h.dialog() && h.dialog()->findChild<ClinicalButton*>(QStringLiteral("patient-erase-receipt-close")); });
    EXPECT_EQ(h.erased, QStringList{QStringLiteral("P123")});
    // The order matters: the request is on record before the erasure, and the erasure itself is
    // logged after it.
    EXPECT_EQ(h.log, (QStringList{QStringLiteral("request_patient_erasure:P123"), QStringLiteral("erase_patient:P123")}));
    EXPECT_TRUE(texts(h.dialog()).contains(QStringLiteral("Erased")));
    press(h.dialog()->findChild<ClinicalButton*>(QStringLiteral("patient-erase-receipt-close")));
    waitUntil([&] { return h.closed; });

    // Without the presence grant nothing is logged or erased.
    Hub refused;
    refused.grantRefused = true;
    press(refused.hub->findChild<ClinicalButton*>(QStringLiteral("patient-erase")));
    waitUntil([&] { return refused.dialog() != nullptr; });
    press(refused.dialog()->findChild<ClinicalButton*>(QStringLiteral("patient-erase-confirm")));
    // The refusal message marks the end of the attempt; checking the empty lists earlier would
    // prove nothing.
    waitUntil([&] { return !refused.snackbars().isEmpty(); });
    EXPECT_TRUE(refused.erased.isEmpty());
    EXPECT_TRUE(refused.log.isEmpty());
}

TEST(PatientErasureSectionTest, AnErasureWhoseRequestCannotBeLoggedNeverStartsAndTheButtonIsBusyMeanwhile)
{
    Hub h;
    h.logFails = true;
    auto* erase = h.hub->findChild<ClinicalButton*>(QStringLiteral("patient-erase"));
    press(erase);
    // The section counts as running from the press itself, before the dialog is waited for, and so
    // the button is already busy.
    EXPECT_TRUE(h.section->isRunning());
    EXPECT_TRUE(erase->isBusy());
    waitUntil([&] { return h.dialog() != nullptr; });
    press(erase);  // a second press while the first is asked does nothing
    press(h.dialog()->findChild<ClinicalButton*>(QStringLiteral("patient-erase-confirm")));
    waitUntil([&] { return !h.snackbars().isEmpty(); });
    // The grant is given in this test, so the run gets as far as logging the request; the
    // exception thrown there ends it before the erase call.
    EXPECT_EQ(h.snackbars(), QStringList{PatientErasureSection::kNotLogged});
    EXPECT_TRUE(h.erased.isEmpty());
    // A failed run must also release the section and its button, or the user could not try again.
    EXPECT_FALSE(h.section->isRunning());
    EXPECT_FALSE(erase->isBusy());
}

}  // namespace
