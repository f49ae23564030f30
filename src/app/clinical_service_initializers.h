#pragma once

#include <functional>

// The four services start-up opens, in this order: the database, the start-up migrations, the
// registry and the media signalling. Each is a synchronous step run off the UI thread.
struct ClinicalServiceInitializers {
    std::function<void()> database;
    std::function<void()> migrations;
    std::function<void()> registry;
    std::function<void()> media;

    // Runs the four in order; the first failure ends it with that failure. afterDatabase (when
    // set) runs between the database and the migrations, and its failure ends it the same way.
    void initializeAll(const std::function<void()>& afterDatabase = {}) const;
};
