#pragma once

#include "runtime/enum_names.h"
#include "runtime/state_error.h"

// A write's binding to the clinic database no longer holds: the database was replaced (a
// restore, a re-open) since the binding was taken, its tenant binding is changing hands, or a
// document's binding changed. Nothing was written, and a caller that asked under an older
// binding gives up its write. reason() says which; the message is its code:
// "cloud_sync_database_rebound", "cloud_sync_binding_transition", "local_document_binding_changed".
class LocalWriteBindingChanged : public StateError {
public:
    enum class Reason { databaseRebound, bindingTransition, documentBindingChanged };

    explicit LocalWriteBindingChanged(Reason reason) : StateError(kReasons.name(reason)), _reason(reason) {}
    Reason reason() const noexcept { return _reason; }

private:
    static constexpr EnumNames<Reason, 3> kReasons{std::array<QStringView, 3>{
        u"cloud_sync_database_rebound", u"cloud_sync_binding_transition", u"local_document_binding_changed"}};
    Reason _reason;
};
