#pragma once

// Windows with the shell's navigator over a clinic database with the program's record services
// and the patient screens wired as the program wires them, for tests that reach a screen from
// the patient record hub.

#include "app/local_db_composition.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patients/patient_routes.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/registry/external_url_launcher.h"
#include "support/test_clinic_database.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"

#include <QCoreApplication>
#include <QVBoxLayout>
#include <memory>

// The shell's navigator in a window over any clinic database service, with the program's record
// services and patient screens wired for it (a test of several devices opens one per device).
class TestScreensWindow {
public:
    TestScreensWindow(LocalDbService& db, std::shared_ptr<const Clock> clock)
    {
        class NoUrls final : public ExternalUrlLauncher {
        public:
            bool openExternal(const QUrl&) override { return true; }
        };
        LocalDbComposition::installRecordServices(db, std::make_shared<NoUrls>());
        env = PatientScreensWiring::forLocalDb(db);
        env.clock = std::move(clock);
        window = std::make_unique<QWidget>();
        window->resize(1280, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        new AppThemeScope(window.get(), 0, false);
        nav->push(new QWidget);
        window->show();
    }
    ~TestScreensWindow() { window.reset(); }
    TestScreensWindow(const TestScreensWindow&) = delete;
    TestScreensWindow& operator=(const TestScreensWindow&) = delete;

    // Opens the patient's hub and waits until it has settled on what it shows.
    PatientDetailScreen* openHub(const QString& number)
    {
        QWidget* from = nav->topRoute();
        PatientRoutes::openPatient(from, number, env);
        waitUntil([&] { return nav->topRoute() != from; });
        auto* hub = qobject_cast<PatientDetailScreen*>(nav->topRoute());
        waitUntil([&] {
            return !hub->isLoading() && hub->relatedLoads() > 0 && !hub->relatedRecordsFailed()
                && hub->shownView() != QLatin1String("loading");
        });
        QCoreApplication::processEvents();
        return hub;
    }
    template <typename T>
    T* inTop(const char* name)
    {
        return nav->topRoute() ? nav->topRoute()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    QString snack() const
    {
        auto* current = ClinicalSnackbar::current(window.get());
        return current && current->widget() ? current->widget()->message() : QString();
    }

    PatientScreensEnvironment env;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
};

// The clinic a TestHubWindow owns, made before the window over it.
struct TestHubWindowClinic {
    TestClinicDatabase clinic;
};

// The navigator window over a TestClinicDatabase of its own.
class TestHubWindow : public TestHubWindowClinic, public TestScreensWindow {
public:
    TestHubWindow() : TestScreensWindow(clinic.db(), clinic.clock) {}
};
