/*
 * Gives widget tests a fixture that sets the motion, text scale and tier state the same way before
 * and after each test, with helpers that size and show a widget and let Qt handle its events.
 */
#pragma once

#include "theme/app_theme.h"
#include "theme/reduced_motion_setting.h"
#include "theme/tier_scope.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

// A themed window for widget tests, with motion on and the text scale fixed at 1.
class WidgetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ReducedMotionSetting::setOverride(false);
        AppTheme::setTextScaleOverride(1.0);
        TierScope::resetForTesting();
    }
    void TearDown() override
    {
        ReducedMotionSetting::setOverride(false);
        AppTheme::setTextScaleOverride(1.0);
        TierScope::resetForTesting();
    }
    static void pump()
    {
        // Handling one event can post another, so a single pass could leave layout or paint work
        // waiting.
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }
    static void show(QWidget* w, int width, int height = 600)
    {
        w->resize(width, height);
        w->show();
        pump();
    }
};
