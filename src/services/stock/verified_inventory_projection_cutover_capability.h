#pragma once

// Proof that the stock of the store room was verified as cut over to the inventory records.
// Nothing in this build makes one.
struct VerifiedInventoryProjectionCutoverCapability {};
