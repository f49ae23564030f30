#pragma once

// What the user chose at the end of a committed import.
enum class CsvImportCompletionAction { importAnotherFile, viewPatients };
