#pragma once

#include "runtime/state_error.h"

#include <QStringList>

// The sync state bootstrap marker is missing or not exactly as the apply engine requires: no
// inbound event may be decided until the bootstrap has completed for this tenant.
class SyncBootstrapIncomplete : public StateError {
public:
    SyncBootstrapIncomplete() : StateError(QStringLiteral("sync_state_bootstrap_incomplete")) {}
    const char* typeName() const noexcept override { return "SyncBootstrapIncomplete"; }
    // The sources whose coverage the bootstrap has proven: none here.
    const QStringList& sourceCoverage() const noexcept { return _coverage; }

private:
    QStringList _coverage;
};
