#pragma once

class Database;

// Adds the protocol-v2 columns, their three partial indexes and the five guard
// triggers to the Drive outbox table drive_outbox (which the store's sync schema
// creates). Each column is added only when no column of its name exists, and every
// index and trigger only when absent, so running it again changes nothing. Rows of
// this system keep v2_crypto_state null and are never refused; a protocol-v2 row is a
// one-way state machine: reserved (header, event, nonce and digest fixed) -> sealed
// (ciphertext, tag and signature added once) -> sealed for good. Runs on the given
// database or inside its open transaction; a failure (SqlError) aborts the caller's
// transaction.
void installCryptoOutboxSchemaV28(Database& db);
