#pragma once

#include <memory>

class Database;

// The sync admission authority the database service serves: its floor store lives in the clinic
// database, so every open binds it over the new handle, and changing the clinic's identity
// settings forgets what it had admitted.
class LocalDbAdmissionAuthority {
public:
    virtual ~LocalDbAdmissionAuthority() = default;
    // Configures (first open) or rebinds the floor store over `db`; false when refused.
    virtual bool bindFloorStore(const std::shared_ptr<Database>& db, bool rebind) = 0;
    virtual void forgetAuthority() = 0;
};
