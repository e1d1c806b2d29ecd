// rule_value's destructor, defined once in the executable and exported to
// the device library and the plug-ins.
#include "device_api/rule_value.h"

rule_value::~rule_value() = default;
