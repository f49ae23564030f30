/*
 * Each value selects one theme button style in ClinicalButton::styleFor.
 */
#pragma once

enum class ClinicalButtonVariant { primary, secondary, quiet, destructive };
