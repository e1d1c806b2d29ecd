// How the daemon makes the dynamic rules of a data id: a DynamicConfig that
// reads values through the threshold engine's device registry, stores its
// alerts in the database and makes its control calls through the
// controller. `main` installs it on the process-wide threshold engine.
#pragma once

#include <memory>

#include "core/threshold_dynamic_rules.h"

class DatabaseHelper;
class DriverManager;
class ThresholdController;

// The objects must outlive the factory and what it makes; a controller that
// is gone answers every control call with -3.
DynamicRuleFactory MakeDynamicConfigFactory(DatabaseHelper& db, ThresholdController& values,
                                            std::weak_ptr<DriverManager> controller);
