// The expression language of the dynamic rules: values, precedence, the
// tokenizer's line and comment rules, macros, integer conversions, and the
// limits that keep hostile scripts from exhausting the stack or memory.
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/expression_evaluator.h"

namespace {

// Parses and evaluates one text with a fresh variable list; nullopt when
// the text is invalid.
std::optional<float> Eval(const std::string& text) {
    // Each call gets its own empty variable list, so assignments in one case never leak into
    // another.
    VariableList variables{nullptr};
    // The length is passed explicitly, so the parser reads exactly the text's bytes and does not
    // rely on the terminator.
    Expression* e = ParseExpression(text.data(), static_cast<int>(text.size()), &variables);
    std::optional<float> result;
    if (e != nullptr) {
        result = EvaluateExpression(e);
        FreeExpression(e);
        // FreeExpression is followed by std::free on the returned pointer, so the caller releases
        // the root block itself.
        std::free(e);
    }
    // This runs even when parsing fails, because records made before an error stay in the list.
    FreeVariables(&variables);
    return result;
}

struct ValueCase {
    const char* text;
    float expected;
};

// With this overload gtest prints a failing parameter as its text and expected value instead of
// raw struct bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << '"' << c.text << "\" = " << c.expected; }

class EvaluatorValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(EvaluatorValues, EvaluatesTo) {
    const ValueCase& c = GetParam();
    const auto value = Eval(c.text);
    ASSERT_TRUE(value.has_value()) << "invalid: " << c.text;
    // The comparison is exact, so every expected value is exactly representable; for example
    // 16777217 rounds to 16777216 because a float holds 24 significant bits.
    EXPECT_EQ(*value, c.expected) << c.text;
}

// Worked precedence cases: "- 2 ** 2" is 4, so negation binds tighter than power; "2 ** 3 ** 2" is
// 2 ** 9 = 512, so power groups right; "1 | 2 ^ 3" is (1 | 2) ^ 3 = 0, so | binds tighter than ^.
// Integer operators use signed 32-bit results: "1 << 31" gives -2147483648, "1 << 257" gives 2, "1
// << 32" gives 0, 2 ** 40 saturates to 2147483647, NaN becomes 0, and 7.9 truncates to 7.
INSTANTIATE_TEST_SUITE_P(
    Table, EvaluatorValues,
    ::testing::Values(
        // empty texts, unassigned names
        ValueCase{"", 0.0f}, ValueCase{"  \t\n ", 0.0f}, ValueCase{"# only a note", 0.0f},
        ValueCase{"never_set", 0.0f},
        // sequences and line breaks
        ValueCase{"1\n2", 2.0f}, ValueCase{"a = 3\na * 2", 6.0f}, ValueCase{"1 +\n2", 3.0f},
        ValueCase{"1\n- 2", -2.0f}, ValueCase{"(1 + 2\n)", 3.0f}, ValueCase{"1\r\n2", 2.0f},
        ValueCase{"a = 2\r\n\r\na + 1\r\n", 3.0f}, ValueCase{"1, 2, 3", 3.0f},
        ValueCase{"x = 4 # set x\nx", 4.0f},
        // precedence and grouping
        ValueCase{"- 2 ** 2", 4.0f}, ValueCase{"2 ** 3 ** 2", 512.0f}, ValueCase{"2 ** 3 * 2", 16.0f},
        ValueCase{"2 * 3 ** 2", 18.0f}, ValueCase{"2 / 2 ** 2", 0.5f}, ValueCase{"1 | 2 ^ 3", 0.0f},
        ValueCase{"1 < 2 == 1", 1.0f}, ValueCase{"1 + 2 * 3", 7.0f}, ValueCase{"10 - 4 - 3", 3.0f},
        ValueCase{"(1 + 2) * 3", 9.0f}, ValueCase{"1 << 2 + 1", 8.0f}, ValueCase{"6 & 3 | 8", 10.0f},
        ValueCase{"1 || 0 && 0", 1.0f}, ValueCase{"- - 2", 2.0f},
        // logic
        ValueCase{"5 && 3", 3.0f}, ValueCase{"0 || 4", 4.0f}, ValueCase{"2 || 4", 2.0f},
        ValueCase{"0 && 4", 0.0f}, ValueCase{"0 || 0", 0.0f}, ValueCase{"! 5", 0.0f}, ValueCase{"! 0", 1.0f},
        ValueCase{"^ 0", -1.0f}, ValueCase{"0 && (z = 5)\nz", 0.0f},
        // arithmetic
        ValueCase{"7 % 3", 1.0f}, ValueCase{"- 7 % 3", -1.0f}, ValueCase{"7.5 % 2", 1.5f},
        ValueCase{"3 >= 3", 1.0f}, ValueCase{"3 != 3", 0.0f}, ValueCase{"2 <= 1", 0.0f},
        ValueCase{"2 > 1", 1.0f},
        // shifts and integer conversion
        ValueCase{"1 << 32", 0.0f}, ValueCase{"1 << 256", 1.0f}, ValueCase{"1 << 257", 2.0f},
        ValueCase{"- 8 >> 1", -4.0f}, ValueCase{"1 << - 1", 0.0f}, ValueCase{"2 ** 40 & 1", 1.0f},
        ValueCase{"1 << 31", -2147483648.0f}, ValueCase{"- 1 >> 40", -1.0f}, ValueCase{"5 >> 40", 0.0f},
        ValueCase{"- (2 ** 40) | 0", -2147483648.0f}, ValueCase{"(1 / 0) | 0", 2147483647.0f},
        ValueCase{"(- 1 / 0) | 0", 2147483647.0f}, ValueCase{"(0 / 0) | 0", 0.0f}, ValueCase{"7.9 & 15", 7.0f},
        ValueCase{"- 7.9 | 0", -7.0f}, ValueCase{"1 << (0 / 0)", 1.0f},
        // assignment
        ValueCase{"a = b = 3\na + b", 6.0f}, ValueCase{"(a) = 2", 2.0f}, ValueCase{"a =- 1", -1.0f},
        // numbers
        ValueCase{"1.", 1.0f}, ValueCase{"0.5", 0.5f}, ValueCase{"16777217", 16777216.0f},
        ValueCase{"23.5", 23.5f},
        // names: square brackets, braces, bytes from 0x80 up, $ and #
        ValueCase{"[x] = 2\n[x] * 3", 6.0f}, ValueCase{"\xe6\xb8\xa9\xe5\xba\xa6 = 5\n\xe6\xb8\xa9\xe5\xba\xa6", 5.0f},
        ValueCase{"a#b = 7\na#b", 7.0f}, ValueCase{"{t} = 1", 1.0f},
        // unary operators with white space, comments or line breaks before the operand
        ValueCase{"- # note\n 3", -3.0f}, ValueCase{"-\n3", -3.0f}, ValueCase{"!  \t 0", 1.0f},
        // macros
        ValueCase{"$(sq, $1 * $1)\nsq(3)", 9.0f}, ValueCase{"$(sq, $1 * $1)", 0.0f},
        ValueCase{"$(m, 1)\n$(m, 2)\nm()", 2.0f}, ValueCase{"$(two, $1 + $2)\ntwo(3, 4)", 7.0f},
        ValueCase{"$(seq, $1, $1 * 10)\nseq(2)", 20.0f}, ValueCase{"$(empty)\nempty(5)", 0.0f},
        ValueCase{"$(sq, $1 * $1)\nsq (2 + 1)", 9.0f}, ValueCase{"$(f, $1)\nf(1,2,3,4,5,6,7,8,9,10)", 10.0f},
        ValueCase{"$(sq, $1 * $1)\nsq(sq(2))", 16.0f}, ValueCase{"$(k, 3)\nk = 2\nk", 2.0f},
        ValueCase{"$(sq, $1 * $1)\nsq(3\n)", 9.0f}));

// Division by zero is not an error; it yields infinity or NaN, which then flow through the other
// operators.
TEST(Evaluator, SpecialResultsAreInfinityAndNaN) {
    EXPECT_TRUE(std::isinf(*Eval("1 / 0")));
    EXPECT_GT(*Eval("1 / 0"), 0.0f);
    EXPECT_TRUE(std::isnan(*Eval("0 / 0")));
    EXPECT_TRUE(std::isnan(*Eval("5 && 0 / 0")));
    EXPECT_EQ(*Eval("(0 / 0) || 4"), 4.0f);
    // NaN compares false with ==, < and itself, and true with !=.
    EXPECT_EQ(*Eval("(0 / 0) == (0 / 0)"), 0.0f);
    EXPECT_EQ(*Eval("(0 / 0) != 1"), 1.0f);
    EXPECT_EQ(*Eval("(0 / 0) < 1"), 0.0f);
    EXPECT_EQ(*Eval("! (0 / 0)"), 0.0f);
    // A literal too large for a float gives infinity rather than a parse failure.
    EXPECT_TRUE(std::isinf(*Eval("99999999999999999999999999999999999999999")));
}

class EvaluatorInvalid : public ::testing::TestWithParam<const char*> {};

// Every text in this table must make ParseExpression return null, so Eval yields nullopt.
TEST_P(EvaluatorInvalid, IsRejected) { EXPECT_FALSE(Eval(GetParam()).has_value()) << GetParam(); }

// "1\n+ 2" fails while "1\n- 2" passes, because a new line can start only with a unary operator.
// ".5" fails because a number must start with a digit. A macro must be defined before it is
// called.
INSTANTIATE_TEST_SUITE_P(
    Table, EvaluatorInvalid,
    ::testing::Values("1\n+ 2", "1\n# note", "1.5.2", "4x", "x y", "1 ? 2", "1 = 2", "2 * a = 3", "(1", "1)", ")",
                      "(1 +)", "1 +", "+ 1", "* 2", "1 2", "(1) 2", "2 (3)", "1 (2)", "1 +. 2", "1 ! 2", "1 *** 2",
                      "sq(3)", "sq(3)\n$(sq, $1 * $1)", "$()", "$(1, 2)", "$(sq, 1", "f(1)", "1 , , 2", ".5", "1 ===2",
                      "$(sq, $1 * $1)\nsq(,1)", "$(sq, $1)\nsq((), 1)", "$(sq, $1)\n2, sq(() + 1)", "2 + (() * 3)"));

TEST(Evaluator, VariablesPersistInTheCallersList) {
    VariableList variables{nullptr};
    const std::string text = "a = 4\nb = a * 2";
    Expression* e = ParseExpression(text.data(), static_cast<int>(text.size()), &variables);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(EvaluateExpression(e), 8.0f);
    // The lookup passes an explicit length of 1, so it matches the whole name "b" already created
    // by the parse.
    Variable* b = FindOrAddVariable(&variables, "b", 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->value, 8.0f);
    FreeExpression(e);
    std::free(e);
    // Records made before an error stay in the list.
    const std::string bad = "late_name + )";
    // The failing parse still records late_name, so the list ends with three records: a, b and
    // late_name.
    EXPECT_EQ(ParseExpression(bad.data(), static_cast<int>(bad.size()), &variables), nullptr);
    int count = 0;
    bool found = false;
    for (Variable* v = variables.head; v != nullptr; v = v->next) {
        ++count;
        found = found || std::string(v->name) == "late_name";
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(count, 3);
    FreeVariables(&variables);
    // FreeVariables also resets head to null, so the list can be reused.
    EXPECT_EQ(variables.head, nullptr);
}

TEST(Evaluator, NamesAndOperatorLookup) {
    VariableList variables{nullptr};
    // Empty names and names starting with a digit or ^ are refused.
    EXPECT_EQ(FindOrAddVariable(&variables, "", 0), nullptr);
    EXPECT_EQ(FindOrAddVariable(&variables, "1a", 2), nullptr);
    EXPECT_EQ(FindOrAddVariable(&variables, "^a", 2), nullptr);
    // The length bounds the name, so "abc" with length 2 stores and matches "ab".
    Variable* ab = FindOrAddVariable(&variables, "abc", 2);
    ASSERT_NE(ab, nullptr);
    EXPECT_STREQ(ab->name, "ab");
    EXPECT_EQ(FindOrAddVariable(&variables, "ab", 2), ab);
    EXPECT_NE(FindOrAddVariable(&variables, "a", 1), ab);  // whole names only
    FreeVariables(&variables);

    // A third argument of 1 selects the unary reading of - and ^, while 0 or -1 select the binary
    // one. A result of 0 means no operator matches the whole text.
    EXPECT_EQ(FindOperator("-", 1, -1), kExprSubtract);
    EXPECT_EQ(FindOperator("-", 1, 1), kExprNegate);
    EXPECT_EQ(FindOperator("^", 1, 0), kExprBitXor);
    EXPECT_EQ(FindOperator("^", 1, 1), kExprComplement);
    EXPECT_EQ(FindOperator("-u", 2, 0), 0);
    EXPECT_EQ(FindOperator("<=", 2, 0), kExprLessEqual);
    EXPECT_EQ(FindOperator("=<", 2, -1), 0);
}

TEST(Evaluator, GrowArrayDoublesFromOne) {
    // The array starts with no storage, and its element size is sizeof(int).
    ExpressionArray a{nullptr, 0, 0, sizeof(int)};
    int caps[5];
    for (int i = 0; i < 5; ++i) {
        // GrowArray appends a copy of *(&i). Capacity goes 1, 2, 4, 4, 8 as the count passes each
        // power of two.
        ASSERT_TRUE(GrowArray(&a, &i));
        caps[i] = a.capacity;
    }
    EXPECT_EQ(caps[0], 1);
    EXPECT_EQ(caps[1], 2);
    EXPECT_EQ(caps[2], 4);
    EXPECT_EQ(caps[4], 8);
    // The fifth slot holds 4, which shows the values survived each reallocation.
    EXPECT_EQ(static_cast<int*>(a.data)[4], 4);
    std::free(a.data);
}

// Hostile scripts: each is refused promptly, without a crash.
TEST(EvaluatorLimits, OversizedTextIsRefused) {
    // The leading '1' makes the text valid apart from its length, so length alone causes the
    // refusal.
    std::string text(kExpressionMaxText + 1, ' ');
    text[0] = '1';
    EXPECT_FALSE(Eval(text).has_value());
    // A megabyte of digits must be refused on size before it is read as a number.
    std::string megabyte(1 << 20, '1');
    EXPECT_FALSE(Eval(megabyte).has_value());
}

TEST(EvaluatorLimits, NestingBeyondTheLimitIsRefused) {
    // Exactly kExpressionMaxNesting pairs of parentheses are accepted, and one more is refused.
    // The depth of 30000 checks that the refusal comes before any deep recursion.
    const auto nested = [](int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
    EXPECT_EQ(*Eval(nested(kExpressionMaxNesting)), 1.0f);
    EXPECT_FALSE(Eval(nested(kExpressionMaxNesting + 1)).has_value());
    EXPECT_FALSE(Eval(nested(30000)).has_value());
    std::string calls = "$(f, $1)\n";
    // Nested macro calls count toward the nesting limit just as parentheses do.
    for (int i = 0; i < 1000; ++i) calls += "f(";
    calls += "1" + std::string(1000, ')');
    EXPECT_FALSE(Eval(calls).has_value());
}

TEST(EvaluatorLimits, DeepTreesAreRefused) {
    std::string chain = "1";
    // kExpressionMaxDepth ones joined by kExpressionMaxDepth - 1 plus signs evaluate to
    // kExpressionMaxDepth. One more operand exceeds the depth limit.
    for (int i = 1; i < kExpressionMaxDepth; ++i) chain += "+1";
    EXPECT_EQ(*Eval(chain), static_cast<float>(kExpressionMaxDepth));
    chain += "+1";
    EXPECT_FALSE(Eval(chain).has_value());
    std::string unary;
    // Chained unary minus signs build a deep tree too, and it is refused.
    for (int i = 0; i < 30000; ++i) unary += "- ";
    EXPECT_FALSE(Eval(unary + "1").has_value());
    std::string lines;
    // Long statement sequences count toward the depth limit as well, so 20000 lines are refused.
    for (int i = 0; i < 20000; ++i) lines += "1\n";
    EXPECT_FALSE(Eval(lines).has_value());
}

TEST(EvaluatorLimits, ExponentialMacroChainIsRefused) {
    // Each macro doubles its predecessor: 2^40 nodes if nothing stopped it.
    std::string text = "$(m0, 1)\n";
    // Each m(i) expands to two copies of m(i-1), so m40 would need about 2^40 nodes.
    for (int i = 1; i <= 40; ++i)
        text += "$(m" + std::to_string(i) + ", m" + std::to_string(i - 1) + "() + m" + std::to_string(i - 1) + "())\n";
    text += "m40()";
    // The exponential chain must be refused quickly. The three-level chain a, b, c expands to 1 +
    // 1 + 1 + 1 = 4.
    EXPECT_FALSE(Eval(text).has_value());
    // A small one still works.
    EXPECT_EQ(*Eval("$(a, 1)\n$(b, a() + a())\n$(c, b() + b())\nc()"), 4.0f);
}

}  // namespace
