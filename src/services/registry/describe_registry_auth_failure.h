#pragma once

#include <QString>
#include <exception>

// A failure as one line for the sign-in's user sentences: every run of white space
// made one space and the ends trimmed; the failure's type name when nothing is
// left; over 200 characters, the first 199 followed by "…".
QString describeRegistryAuthFailure(const std::exception& failure);
