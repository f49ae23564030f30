#pragma once

// How a restore of one media path from the Drive backup ended.
enum class MediaRestoreOutcome { restored, notOnDrive, publicationRefused, patientErased, publicationUnavailable, unavailable };
