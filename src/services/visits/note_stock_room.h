#pragma once

#include <QString>

// What a visit note needs of the clinic's store room to dispense from it. The store room itself
// is not part of this build: with no stock room installed the note shows "Dispense from stock"
// disabled, saying stock is not set up, and nothing is dispensed.
class NoteStockRoom {
public:
    virtual ~NoteStockRoom() = default;
    // False while the clinic keeps no stock on this device.
    virtual bool isSetUp() const = 0;
};
