#pragma once

#include "screens/patient_hub/patient_hub_launchers.h"
#include "services/local_record_context.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

struct PatientScreensEnvironment;

// What the patient record hub hands each of its panes and action flows: the hub widget (the
// parent of their dialogs and snackbars, and of the per-record sections found under it), the
// environment it was opened with, its guard and the reloads and launches it offers. Every hook
// is safe to call after the hub is gone (it then does nothing, and the guard answers false).
struct PatientHubHooks {
    QPointer<QWidget> host;
    // The hub's own environment: it lives as long as the hub.
    const PatientScreensEnvironment* env = nullptr;
    std::function<bool()> canUsePatient;
    std::function<QString()> patientNumber;
    std::function<void(const QString& message, bool error)> showSnack;
    // A write binding of the open database; none (and the hub unavailable) when there is none.
    std::function<void(std::function<void(std::optional<LocalWriteBinding>)> done)> captureWriteBinding;
    // The hub shows "Patient record unavailable" for good.
    std::function<void()> invalidate;
    std::function<void(PatientHubScreen screen)> launch;
    std::function<void()> reloadPatient;
    std::function<void()> reloadDocuments;
    std::function<void()> reloadAppointments;

    bool usable() const { return canUsePatient && canUsePatient(); }
    void snack(const QString& message, bool error = false) const
    {
        if (showSnack)
            showSnack(message, error);
    }
};
