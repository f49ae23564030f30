#pragma once

class LocalDbService;

// The readiness gate the dental runtime composer builds in, bound to the database service. The
// runtime is reader-only, so nothing asks the gate anything; it only keeps its binding.
class DefaultClinicalResourceReadinessGate {
public:
    explicit DefaultClinicalResourceReadinessGate(LocalDbService& database) : _database(&database) {}

    LocalDbService& database() const { return *_database; }

private:
    LocalDbService* _database;
};
