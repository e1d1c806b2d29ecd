// ExpressionEvaluator: the small expression language of the dynamic rules.
//
// A script (after the rule check has put numbers in place of its device
// references) is parsed into a tree and evaluated to one float. Plain
// structures and free functions, explicit allocation and release, no
// exceptions: an invalid text simply gives no expression, and the caller
// says so in its own words.
//
// The language: numbers, names (variables, 0 until assigned), the operators
// of the table below with C-like meaning, "=" assignment, "," and line
// breaks for sequences, "#" comments to the end of the line, and macros
// defined within one text as $(name, body...) and called as name(args...),
// whose arguments land in the variables $1..$9.
//
// Precedence, tightest first: unary - ! ^; ** * / % (** groups right);
// + -; << >>; the six comparisons; &; |; ^; &&; ||; = (right); , (right).
//
// Limits: a text longer than kExpressionMaxText, groups and calls nested
// deeper than kExpressionMaxNesting, a tree deeper than kExpressionMaxDepth
// or with more than kExpressionMaxNodes nodes (macro expansions included)
// is invalid. Evaluation and release recurse along the tree, so the depth
// limit is also what keeps them off the end of the stack.
//
// Thread safety: only the read-only tables are shared; separate texts with
// separate variable lists may be parsed and evaluated on separate threads.
#pragma once

#include <cstddef>
#include <cstdint>

enum ExpressionKind : int {
    kExprNone = 0,
    kExprNegate = 1,      // "-u"
    kExprNot = 2,         // "!u"
    kExprComplement = 3,  // "^u"
    kExprPower = 4,       // "**"
    kExprDivide = 5,
    kExprMultiply = 6,
    kExprRemainder = 7,
    kExprAdd = 8,
    kExprSubtract = 9,
    kExprShiftLeft = 10,
    kExprShiftRight = 11,
    kExprLess = 12,
    kExprLessEqual = 13,
    kExprGreater = 14,
    kExprGreaterEqual = 15,
    kExprEqual = 16,
    kExprNotEqual = 17,
    kExprBitAnd = 18,
    kExprBitOr = 19,
    kExprBitXor = 20,
    kExprLogicalAnd = 21,
    kExprLogicalOr = 22,
    kExprAssign = 23,
    kExprSequence = 24,
    kExprConstant = 25,
    kExprVariable = 26,
    kExprCall = 27,
};

constexpr int kExpressionMaxText = 64 * 1024;
constexpr int kExpressionMaxNesting = 256;
constexpr int kExpressionMaxDepth = 256;
constexpr int kExpressionMaxNodes = 100000;

// A growable array of fixed-size elements. Growing sets the capacity to 1
// (from 0) or doubles it; when that fails the array stays as it was.
struct ExpressionArray {
    void* data;
    int32_t length;
    int32_t capacity;
    int32_t element_size;
};

struct Expression;
struct ExpressionFunction;

// One tree node; operands and arguments are held by value in their arrays.
struct Expression {
    int kind;   // ExpressionKind
    int depth;  // 1 for a leaf, else 1 + the deepest operand
    union {
        float value;      // constant
        float* variable;  // variable: the value of a record in the caller's list
        ExpressionArray operands;  // operators: 1 or 2 Expressions
        struct {
            const ExpressionFunction* function;
            ExpressionArray arguments;  // Expressions
            void* context;              // function's own zero-filled block
        } call;
    } param;
};

// A variable: value, link to the next record, and its name stored inline
// after the record (NUL-terminated, any length).
struct Variable {
    float value;
    Variable* next;
    char name[1];
};

// Head of a singly linked list of variables; the caller owns the records.
struct VariableList {
    Variable* head;
};

// One entry of a function table; a null name ends the table. The daemon's
// table is empty: this is only an extension point.
struct ExpressionFunction {
    const char* name;
    float (*evaluate)(const ExpressionFunction* self, const ExpressionArray* arguments, void* context);
    void (*cleanup)(const ExpressionFunction* self, void* context);  // may be null
    size_t context_size;
};

// Parses `length` bytes of `text`. Returns a new node owned by the caller
// (release with FreeExpression, then free()), or null when the text is
// invalid. Names are found in or added to `variables`; records added stay
// there also when the text turns out to be invalid.
Expression* ParseExpression(const char* text, int length, VariableList* variables);
// The value of the tree; assignments change the variables' values.
float EvaluateExpression(const Expression* expression);
// Releases what the node owns (operands, arguments, arrays, call contexts),
// not the node itself.
void FreeExpression(Expression* expression);

// The record named by the `length` bytes of `name`, added with value 0 when
// there is none; null for an empty name, one that cannot start a name, or
// when memory runs out.
Variable* FindOrAddVariable(VariableList* variables, const char* name, int length);
// Releases every record of the list and empties it.
void FreeVariables(VariableList* variables);

// The kind of the first operator-table entry with this text whose kind
// passes `unary`: -1 any, 1 only kinds 1..3, 0 only the others. 0 when none.
int FindOperator(const char* text, int length, int unary);

// Adds one element (copied from `element`); false when the array could not grow.
bool GrowArray(ExpressionArray* array, const void* element);
