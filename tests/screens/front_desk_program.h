#pragma once

// The program as the front desk meets it: the composition over a clinic database in a temporary
// folder (TestClinicDatabase), its screens' callbacks, and the program's window (MeltarisApp)
// under a theme scope, opened on Home. The one stand-in is the access gate: this device is
// taken as authorized by a registry that answers at once, so that Home shows without a hosted
// registry, and the registry-governed runtime (sync, LAN) is not started.

#include "screens/auth_wrapper.h"
#include "screens/home_screen.h"
#include "screens/meltaris_app.h"
#include "services/access_gate/access_gate_environment.h"
#include "services/home/home_dashboard_data.h"
#include "support/test_clinic_database.h"
#include "support/wait_until.h"
#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "theme/reduced_motion_setting.h"

#include <QApplication>
#include <QCoreApplication>
#include <QThreadPool>
#include <QVBoxLayout>
#include <memory>

namespace front_desk_program {

// The gate over this device's own settings, with a registry that confirms the device.
class AuthorizedDevice final : public AccessGateEnvironment {
public:
    explicit AuthorizedDevice(LocalDbService& db) : _db(db) {}
    void openDatabase() override {}
    bool registryConfigured() override { return true; }
    std::optional<QString> getSetting(const QString& key) override { return _db.getSetting(key); }
    void saveSetting(const QString& key, const QString& value) override { _db.saveSetting(key, value); }
    bool storedAuthorization() override { return true; }
    void setAuthorized(bool) override {}
    void setAdmin(bool admin) override
    {
        _db.saveSetting(QStringLiteral("is_admin"), admin ? QStringLiteral("true") : QStringLiteral("false"));
    }
    void restoreRegistrySignIn() override {}
    RegistrySession refreshAuthorizedSession() override
    {
        RegistrySession s;
        s.clinicId = kClinic;
        s.deviceId = kDevice;
        s.status = QStringLiteral("authorized");
        s.isAdmin = true;  // the clinic's first device: the doctor's
        return s;
    }
    bool bindTenantNamespace(const RegistrySession&) override { return true; }
    void upsertOwnDevice(const QString&, const QString&, const QString&, bool) override {}
    void pingDeviceActive(const QString&) override {}
    std::optional<AccessGatePendingMove> pendingDriveRebind() override { return std::nullopt; }

    static inline const QString kClinic = QStringLiteral("11111111-1111-4111-8111-111111111111");
    static inline const QString kDevice = QStringLiteral("reception-device");

private:
    LocalDbService& _db;
};

class FrontDeskProgram {
public:
    // `adjust` sees the screens' callbacks before the window is built from them.
    explicit FrontDeskProgram(bool dark, const std::function<void(MeltarisApp::Callbacks&)>& adjust = nullptr)
    {
        AppTheme::setTextScaleOverride(1.0);
        ReducedMotionSetting::setOverride(true);
        LocalDbService& db = clinic.db();
        db.saveSetting(QStringLiteral("clinic_group_id"), QStringLiteral("group"));
        db.saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CLINIC7"));
        db.saveSetting(QStringLiteral("registry_clinic_id"), AuthorizedDevice::kClinic);
        db.saveSetting(QStringLiteral("registry_device_id"), AuthorizedDevice::kDevice);
        db.saveSetting(QStringLiteral("is_authorized"), QStringLiteral("true"));
        db.saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
        db.preferences().setBool(LocalHomeDashboardData::tutorialKey(db.getDeviceId()), true);
        MeltarisApp::Callbacks callbacks = clinic.services->composeScreens();
        callbacks.accessGate = std::make_shared<AuthorizedDevice>(db);
        callbacks.applyRuntimeAuthorization = nullptr;
        callbacks.refreshRegistryOnResume = nullptr;
        if (adjust)
            adjust(callbacks);
        window = std::make_unique<QWidget>();
        window->resize(1280, 900);
        scope = new AppThemeScope(window.get(), 0, false);
        scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        app = new MeltarisApp(std::move(callbacks));
        layout->addWidget(app);
        window->show();
        QApplication::setActiveWindow(window.get());
    }
    ~FrontDeskProgram()
    {
        window.reset();
        QCoreApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone();
    }
    FrontDeskProgram(const FrontDeskProgram&) = delete;
    FrontDeskProgram& operator=(const FrontDeskProgram&) = delete;

    static void settle()
    {
        for (int i = 0; i < 6; ++i) {
            QCoreApplication::sendPostedEvents();
            QApplication::processEvents();
        }
    }

    // Home once its reads have landed.
    HomeScreen* home()
    {
        HomeScreen* shown = nullptr;
        waitUntil([&] {
            settle();
            shown = app->findChild<HomeScreen*>();
            return shown && shown->isVisible() && shown->backupState() != HomeBackupState::checking && shown->isAdmin();
        });
        QThreadPool::globalInstance()->waitForDone();
        settle();
        return shown;
    }

    TestClinicDatabase clinic;
    std::unique_ptr<QWidget> window;
    AppThemeScope* scope = nullptr;
    MeltarisApp* app = nullptr;
};

}  // namespace front_desk_program
