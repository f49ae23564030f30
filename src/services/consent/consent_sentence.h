#pragma once

#include "services/consent/consent_purpose.h"

#include <QString>

// The sentence the patient reads on the tablet and the signed form prints for a purpose; for a
// procedure it names the trimmed detail when there is one.
QString consentSentence(ConsentPurpose purpose, const QString& detail);
