#pragma once

// Outcome of a save through ClinicalFileSave.
enum class ClinicalFileSaveStatus { saved, cancelled, failed };
