// Parse + evaluate time per rule script, ours next to muParser on the same
// expressions. The rule check parses every script afresh at every check,
// so muParser is timed the same way: the expression set, then its first
// evaluation (which is when muParser compiles it).
//
//   build/tests/rules/rules_benchmark
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <muParser.h>

#include "core/expression_evaluator.h"

namespace {

struct Script {
    const char* name;
    const char* ours;
    const char* theirs;
};

// Rule scripts as the check sees them, references already replaced.
const Script kScripts[] = {
    {"compare", "35.5 > 30", "35.5 > 30"},
    {"average", "(23.5 + 24.100000381 + 22.899999619) / 3 > 28", "(23.5 + 24.100000381 + 22.899999619) / 3 > 28"},
    {"window", "(220.5 > 242) || (220.5 < 198) || (219.800003 > 242) || (219.800003 < 198)",
     "(220.5 > 242) || (220.5 < 198) || (219.800003 > 242) || (219.800003 < 198)"},
    {"imbalance", "a = 220.5\nb = 219.800003\nc = 221.199997\n(a - b) ** 2 + (b - c) ** 2 + (c - a) ** 2 > 12",
     "a = 220.5, b = 219.800003, c = 221.199997, (a - b)^2 + (b - c)^2 + (c - a)^2 > 12"},
    {"macro", "$(avg, ($1 + $2) / 2)\navg(23.5, 24.25) - avg(21, 22.5) > 1",
     "(23.5 + 24.25) / 2 - (21 + 22.5) / 2 > 1"},
};

void Ours(benchmark::State& state) {
    const Script& s = kScripts[state.range(0)];
    const std::string text = s.ours;
    for (auto _ : state) {
        VariableList variables{nullptr};
        Expression* e = ParseExpression(text.data(), static_cast<int>(text.size()), &variables);
        float value = EvaluateExpression(e);
        benchmark::DoNotOptimize(value);
        FreeExpression(e);
        std::free(e);
        FreeVariables(&variables);
    }
    state.SetLabel(s.name);
}

void MuParser(benchmark::State& state) {
    const Script& s = kScripts[state.range(0)];
    mu::Parser parser;
    double a = 0, b = 0, c = 0;
    parser.DefineVar("a", &a);
    parser.DefineVar("b", &b);
    parser.DefineVar("c", &c);
    const std::string text = s.theirs;
    for (auto _ : state) {
        parser.SetExpr(text);
        double value = parser.Eval();
        benchmark::DoNotOptimize(value);
    }
    state.SetLabel(s.name);
}

constexpr int kCount = static_cast<int>(sizeof kScripts / sizeof kScripts[0]);

BENCHMARK(Ours)->DenseRange(0, kCount - 1);
BENCHMARK(MuParser)->DenseRange(0, kCount - 1);

}  // namespace

BENCHMARK_MAIN();
