#pragma once

class Database;
class LocalDbInstallerRegistry;

// The device table periodontal_exam_drafts (patient_id, draft_id, payload_json, updated_at;
// key patient_id and draft_id). This build keeps no drafts in it; the patient erasure empties
// the erased patient's rows and a restore leaves the table out of its row counts.
class PeriodontalDraftStore {
public:
    PeriodontalDraftStore() = delete;

    static void ensureSchema(Database& db);
    // Puts ensureSchema into the clinic database's create, upgrade and open steps.
    static void installInto(LocalDbInstallerRegistry& registry);
};
