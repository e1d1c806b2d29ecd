// rule_value's destructor, defined once in the executable and exported to
// the device library and the plug-ins.
#include "core/rule_value.h"

rule_value::~rule_value() = default;
