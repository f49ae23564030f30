#pragma once

#include <cstdint>
#include <functional>

class Database;

// A caller's read binding as the document writers test it: the identity of the database
// handle it was captured on, whether it is still current, and the same test made inside a
// transaction (tenant namespace read in that transaction).
struct LocalDocumentBinding {
    std::uintptr_t handle = 0;
    std::function<bool()> isCurrent;
    std::function<bool(Database& tx)> isCurrentInTransaction;
};
