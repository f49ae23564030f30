#pragma once

// The clinical document screens the patient record hub opens: "Open results" (the lab results
// page), "Write a certificate" (the certificate page) and "Open consent" (the consent page),
// plugged into the hub's launcher table.
class ClinicalDocumentRoutes {
public:
    ClinicalDocumentRoutes() = delete;
    static void installLaunchers();
};
