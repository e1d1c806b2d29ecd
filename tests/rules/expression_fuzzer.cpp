// libFuzzer target: any bytes as a script, parsed and, when valid,
// evaluated and released. A finding is a crash, a hang or a sanitizer
// report; refusing a text is never one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/expression_evaluator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(kExpressionMaxText) + 16) return 0;  // refused before parsing anyway
    VariableList variables{nullptr};
    Expression* e = ParseExpression(reinterpret_cast<const char*>(data), static_cast<int>(size), &variables);
    if (e != nullptr) {
        volatile float value = EvaluateExpression(e);
        (void)value;
        FreeExpression(e);
        std::free(e);
    }
    FreeVariables(&variables);
    return 0;
}
