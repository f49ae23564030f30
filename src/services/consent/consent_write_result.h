#pragma once

#include <QString>
#include <optional>

// Why a consent write failed: the event is not fit to be written, its id is taken by another
// entry, or nothing could be confirmed as written (retry).
enum class ConsentWriteFailure { validation, conflict, unavailable };

// Why the store refused a write: the caller's write authority was withdrawn, or the patient is
// under an erasure barrier. Always with the failure `unavailable`.
enum class ConsentWriteRefusal { authorityChanged, patientErased };

// The outcome of one consent write. Committed and durable-partial entries are stored (the
// latter's messaging opt-out follow-up failed); a failed one is stored only when `durable` says
// so (a refusal that came after the entry committed).
struct ConsentWriteResult {
    enum class Kind { committed, durablePartial, failed };

    Kind kind = Kind::failed;
    QString eventId;
    ConsentWriteFailure failure = ConsentWriteFailure::unavailable;
    bool durable = false;
    std::optional<ConsentWriteRefusal> refusal;

    static ConsentWriteResult committed(QString id) { return {Kind::committed, std::move(id), {}, true, {}}; }
    static ConsentWriteResult durablePartial(QString id) { return {Kind::durablePartial, std::move(id), {}, true, {}}; }
    static ConsentWriteResult failed(QString id, ConsentWriteFailure failure,
                                     std::optional<ConsentWriteRefusal> refusal = std::nullopt, bool durable = false)
    {
        return {Kind::failed, std::move(id), failure, durable, refusal};
    }

    bool isCommitted() const { return kind == Kind::committed; }
    bool isDurablePartial() const { return kind == Kind::durablePartial; }
    bool isFailed() const { return kind == Kind::failed; }
    bool isDurablyStored() const { return kind != Kind::failed || durable; }
};
