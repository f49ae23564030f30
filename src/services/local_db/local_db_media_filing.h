#pragma once

// The clinical media filing over the database service: its intent drainer is unbound (and
// waited for) when the open handle goes, and the consent PDFs' filing intents are reconciled
// once a sync bootstrap has completed and after a restore.
class LocalDbMediaFiling {
public:
    virtual ~LocalDbMediaFiling() = default;
    virtual void unbindFilingIntentDrainer() = 0;
    virtual void reconcileConsentPdfs() = 0;
};
