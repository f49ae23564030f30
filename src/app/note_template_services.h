#pragma once

#include <memory>

class LocalDbService;
class NoteTemplateStore;

// The note template store over the database service's shared settings (each write committed
// with its sync event): the program's composition builds it once; tests build the same over
// their own database.
class NoteTemplateServices {
public:
    NoteTemplateServices() = delete;
    static std::shared_ptr<NoteTemplateStore> forLocalDb(LocalDbService& db);
};
