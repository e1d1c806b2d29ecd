// Our evaluator against muParser on generated expressions of the subset
// the two languages share: + - * /, ** (muParser's ^), the comparisons,
// && and || over 0/1 operands, unary minus (never directly before a power,
// where the two disagree on purpose) and parentheses. Small integers and
// divisions by 2 or 4 only, so float and double results agree exactly.
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <muParser.h>

#include "core/expression_evaluator.h"

namespace {

struct Pair {
    std::string ours;
    std::string theirs;
};

class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    Pair Number(int depth) {
        const int choice = Pick(depth <= 0 ? 2 : 8);
        switch (choice) {
            case 0: {
                const std::string n = std::to_string(Pick(10));
                return {n, n};
            }
            case 1: {
                const std::string base = std::to_string(1 + Pick(3));
                const std::string exponent = std::to_string(Pick(4));
                return {base + " ** " + exponent, base + "^" + exponent};
            }
            case 2:
            case 3: {
                const char* op = Pick(2) ? " + " : " - ";
                Pair a = Number(depth - 1), b = Operand(depth - 1);
                return {a.ours + op + b.ours, a.theirs + op + b.theirs};
            }
            case 4: {
                Pair a = Operand(depth - 1);
                const std::string k = std::to_string(Pick(4));
                return Pick(2) ? Pair{a.ours + " * " + k, a.theirs + " * " + k}
                               : Pair{k + " * " + a.ours, k + " * " + a.theirs};
            }
            case 5: {
                Pair a = Operand(depth - 1);
                const std::string d = Pick(2) ? "2" : "4";
                return {a.ours + " / " + d, a.theirs + " / " + d};
            }
            case 6: {
                Pair a = Number(depth - 1);
                return {"-(" + a.ours + ")", "-(" + a.theirs + ")"};
            }
            default: {
                Pair a = Truth(depth - 1);  // grouped: && and || only ever see 0/1
                return {"(" + a.ours + ")", "(" + a.theirs + ")"};
            }
        }
    }

    // A 0/1 value: a comparison, or && / || of two of them.
    Pair Truth(int depth) {
        static const char* const kCompare[] = {" < ", " <= ", " > ", " >= ", " == ", " != "};
        if (depth <= 0 || Pick(3) != 0) {
            const char* op = kCompare[Pick(6)];
            Pair a = Number(depth - 1), b = Number(depth - 1);
            return {"(" + a.ours + op + b.ours + ")", "(" + a.theirs + op + b.theirs + ")"};
        }
        const char* op = Pick(2) ? " && " : " || ";
        Pair a = Truth(depth - 1), b = Truth(depth - 1);
        return {a.ours + op + b.ours, a.theirs + op + b.theirs};
    }

private:
    // An operand of * or /: grouped unless it is a plain number.
    Pair Operand(int depth) {
        Pair a = Number(depth);
        return {"(" + a.ours + ")", "(" + a.theirs + ")"};
    }
    int Pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

    std::mt19937 random_;
};

bool Ours(const std::string& text, float& value) {
    VariableList variables{nullptr};
    Expression* e = ParseExpression(text.data(), static_cast<int>(text.size()), &variables);
    if (e != nullptr) {
        value = EvaluateExpression(e);
        FreeExpression(e);
        std::free(e);
    }
    FreeVariables(&variables);
    return e != nullptr;
}

TEST(MuParserDifferential, GeneratedExpressionsAgree) {
    Generator generator(20240611);
    mu::Parser parser;
    int compared = 0;
    for (int i = 0; i < 3000; ++i) {
        const Pair pair = (i % 4 == 0) ? generator.Truth(3) : generator.Number(4);
        parser.SetExpr(pair.theirs);
        double theirs = 0;
        try {
            theirs = parser.Eval();
        } catch (const mu::Parser::exception_type& e) {
            ADD_FAILURE() << "muParser refused " << pair.theirs << ": " << e.GetMsg();
            continue;
        }
        float ours = 0;
        ASSERT_TRUE(Ours(pair.ours, ours)) << pair.ours;
        // Exact in both when the value fits a float; the generator keeps it so.
        ASSERT_EQ(static_cast<double>(static_cast<float>(theirs)), theirs) << pair.theirs;
        EXPECT_EQ(static_cast<double>(ours), theirs) << pair.ours << "  vs  " << pair.theirs;
        ++compared;
    }
    EXPECT_EQ(compared, 3000);
}

// The operator-precedence corners that the generator only meets by chance.
TEST(MuParserDifferential, PrecedenceCornersAgree) {
    const Pair cases[] = {
        {"2 ** 3 ** 2", "2^3^2"},       {"2 ** 3 * 2", "2^3*2"},       {"2 * 3 ** 2", "2*3^2"},
        {"2 / 2 ** 2", "2/2^2"},        {"2 ** 3 / 2", "2^3/2"},       {"1 < 2 == 1", "1<2==1"},
        {"1 + 2 * 3 - 4 / 2", "1+2*3-4/2"}, {"- 3 * 2", "-3*2"},       {"- 3 + 2", "-3+2"},
        {"(1 < 2) && (3 > 4) || 1", "(1<2)&&(3>4)||1"},                {"1 || 0 && 0", "1||0&&0"},
        {"10 - 4 - 3", "10-4-3"},       {"8 / 4 / 2", "8/4/2"},        {"- - 2", "-(-2)"},
    };
    mu::Parser parser;
    for (const Pair& c : cases) {
        parser.SetExpr(c.theirs);
        float ours = 0;
        ASSERT_TRUE(Ours(c.ours, ours)) << c.ours;
        EXPECT_EQ(static_cast<double>(ours), parser.Eval()) << c.ours;
    }
}

}  // namespace
