#pragma once

#include "presence_prompt.h"

namespace tessaro::security {

// The presence prompt of the program: the PIN dialog, shown on the UI thread while the
// asking worker waits for its answer or its deadline. A dialog still open at the
// deadline is closed, and a program without a graphical session answers "cancelled".
class PinDialogPresencePrompt final : public PresencePrompt {
public:
    using PresencePrompt::ask;
    Answer ask(Purpose purpose, bool previousPinRefused, Deadline deadline, const Details& details) override;
};

}  // namespace tessaro::security
