/*
 * Keeps one program-wide environment, replaced whole by install; until then its functions are
 * unset.
 */
#include "screens/problem_list/problem_list_environment.h"

ProblemListEnvironment& ProblemListEnvironment::current()
{
    static ProblemListEnvironment environment;
    return environment;
}

void ProblemListEnvironment::install(ProblemListEnvironment environment) { current() = std::move(environment); }
