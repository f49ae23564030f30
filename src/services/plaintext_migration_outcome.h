#pragma once

// What the conversion of a plaintext clinic database did, in this order (the open compares
// outcomes by it).
enum class PlaintextMigrationOutcome {
    nothingToDo,
    migrated,
    failed,
};
