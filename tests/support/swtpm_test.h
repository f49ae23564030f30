#pragma once

// A test suite that shares one software TPM (tests/support/swtpm_simulator.h) between its
// tests: started before the first, stopped after the last; each test is skipped, with the
// reason, when swtpm is not there.

#include "support/swtpm_simulator.h"

#include <QString>
#include <gtest/gtest.h>

class SwtpmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QString why;
        s_simulator = SwtpmSimulator::start(&why).release();
        s_whyNot = why;
    }
    static void TearDownTestSuite()
    {
        delete s_simulator;
        s_simulator = nullptr;
    }
    void SetUp() override
    {
        if (!s_simulator)
            GTEST_SKIP() << "no software TPM: " << s_whyNot.toStdString();
    }

    static inline SwtpmSimulator* s_simulator = nullptr;
    static inline QString s_whyNot;
};
