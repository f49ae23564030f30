#pragma once

class LocalDbService;

// The lab store, the certificate templates and the certificate filing the program installs at
// start-up, over the database service (its documents, shared settings, storage paths and
// doctor profile). Tests install the same over their own database.
class ClinicalDocumentServices {
public:
    ClinicalDocumentServices() = delete;
    static void install(LocalDbService& db);
    // Puts back the services without a database (reads empty, writes refused).
    static void uninstall();
};
