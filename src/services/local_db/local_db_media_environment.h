#pragma once

#include "services/media/clinical_media_environment.h"

class LocalDbService;

// The media store's view of the clinic database service: the media key through the
// service's secure settings, the binding state from its open handle and counters.
class LocalDbMediaEnvironment : public ClinicalMediaEnvironment {
public:
    explicit LocalDbMediaEnvironment(LocalDbService& service) : _service(service) {}

    std::optional<QString> readMediaKeyText() override;
    void storeMediaKeyText(const QString& base64) override;
    bool admitsClinicalMediaMutations() override;
    bool tenantBindingTransitionActive() override;
    bool awaitsRestoreRecovery() override;
    std::uintptr_t databaseHandleIdentity() override;
    std::uint64_t readBindingGeneration() override;

private:
    LocalDbService& _service;
};
