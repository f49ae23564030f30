#pragma once

// The outcome of filing a document that must never overwrite one already on file. inserted
// and alreadyStored both mean the document is on file; conflict is a filing id already used by
// different content; unavailable is a filing that could not happen now.
enum class LocalDocumentAppendOutcome { inserted, alreadyStored, conflict, unavailable };

struct LocalDocumentAppendResult {
    LocalDocumentAppendOutcome outcome = LocalDocumentAppendOutcome::unavailable;
    bool isOnFile() const
    {
        return outcome == LocalDocumentAppendOutcome::inserted || outcome == LocalDocumentAppendOutcome::alreadyStored;
    }
};
