#pragma once

// A platform a dental module declares it runs on. Every module of the catalogue declares both;
// nothing reads the declaration.
enum class DentalModulePlatform { android, windows };
