#pragma once

#include <memory>

class LocalDbService;
class NoteTemplateStore;

// The note template store the program installs at start-up, over the database service's
// shared settings (each write committed with its sync event). Tests install the same one over
// their own database.
class NoteTemplateServices {
public:
    NoteTemplateServices() = delete;
    static std::shared_ptr<NoteTemplateStore> install(LocalDbService& db);
    // Puts back the store without settings (only the shipped templates; writes refused).
    static void uninstall();
};
