#pragma once

#include "widgets/clinical/clinical_status_tone.h"

#include <QString>
#include <exception>

// The one copy of the sentences the registry administration tiles of Settings show for a failed
// registry ceremony (approval, key delivery, promotion, revocation, key rotation, the clinic's
// account move). Pure: a failure in, text out.
class RegistryFailureSentences {
public:
    struct Message {
        QString text;
        ClinicalStatusTone tone = ClinicalStatusTone::danger;
        bool operator==(const Message&) const = default;
    };

    // A fragment in lower case without a final full stop: what went wrong and what to do.
    // An unavailable registry is looked through to its cause. A failure of a kind not listed
    // gives the name of its type.
    static QString describe(const std::exception_ptr& failure, bool preparingAccountMove = false);
    // The sentence for one failure kind, or empty when the kind is not one of the registry's.
    static QString describeFault(const std::exception_ptr& failure);
    // The sentence for a registry denial code.
    static QString describeCode(const QString& code);
    // The status message of a failed ceremony: `action` completes "did not" and "Could not"
    // ("approve the device"); `trailing` follows the sentence of a plain failure.
    static Message ceremonyFailure(const std::exception_ptr& failure, const QString& action,
                                   bool preparingAccountMove = false, const QString& trailing = QString());
};
