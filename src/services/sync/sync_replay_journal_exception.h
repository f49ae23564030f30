#pragma once

#include "runtime/halvyra_error.h"

// A sequence or logical-clock row that cannot be used; the message is the code.
class SyncReplayJournalException : public HalvyraError {
public:
    explicit SyncReplayJournalException(QString code) : HalvyraError(std::move(code)) {}
    const char* typeName() const noexcept override { return "SyncReplayJournalException"; }
    // "SyncReplayJournalException(<code>)".
    QString displayName() const { return QStringLiteral("SyncReplayJournalException(") + message() + u')'; }
};
