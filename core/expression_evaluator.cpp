// ExpressionEvaluator: tokenizer, operator-precedence parser, macros and
// evaluation. See expression_evaluator.h for the language and its limits.
#include "core/expression_evaluator.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Precedence by kind, 0..27; a lower number binds tighter.
constexpr int kPrecedence[28] = {0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 5,
                                 5, 5, 5, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0};

// Pairs an operator's spelling with its expression kind; kPrecedence, LeftAssociative and
// OperandCount are all indexed by that kind.
struct OperatorEntry {
    const char* text;
    int kind;
};

// Searched in this order: a plain "-" or "^" finds the two-operand entry
// first; the last three are how the text writes a unary operator.
constexpr OperatorEntry kOperators[] = {
    {"-u", 1},  {"!u", 2},  {"^u", 3},  {"**", 4},  {"*", 6},  {"/", 5},  {"%", 7},
    {"+", 8},   {"-", 9},   {"<<", 10}, {">>", 11}, {"<", 12}, {"<=", 13}, {">", 14},
    {">=", 15}, {"==", 16}, {"!=", 17}, {"&", 18},  {"|", 19}, {"^", 20}, {"&&", 21},
    {"||", 22}, {"=", 23},  {",", 24},  {"-", 1},   {"!", 2},  {"^", 3},
};

// The daemon offers no functions: the table holds only its end marker.
const ExpressionFunction kFunctions[] = {{nullptr, nullptr, nullptr, 0}};

// What the tokenizer expects next.
enum Expect : unsigned {
    // Bits of a mask: after a number or ")" an operator or ")" may follow; after a name also "(";
    // after an operator only an operand or "("; right after "(" an operand, "(" or ")".
    kOperator = 1,
    kOpen = 2,
    kClose = 4,
    kNumber = 8,
    kName = 16,
};

bool IsSpace(unsigned char c) { return std::isspace(c) != 0; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Any byte from 0x40 up except "^" and "|" starts a name, so letters, "_", "@", "{", "~" and every
// byte of a multibyte UTF-8 sequence do; so does "$", which spells macro definitions and argument
// variables.
bool IsNameStart(unsigned char c) { return c == '$' || (c >= 0x40 && c != '^' && c != '|'); }
// Inside a name digits and "#" are allowed too, so "a#1" is one name and "#" starts a comment only
// where a token would begin.
bool IsNameChar(unsigned char c) { return IsNameStart(c) || IsDigit(c) || c == '#'; }

// Kinds 5 to 22 group from the left; "**", the unary operators, "=" and "," group from the right,
// so "2 ** 3 ** 2" is 2 ** 9 = 512.
bool LeftAssociative(int kind) { return kind >= 5 && kind <= 22; }
int OperandCount(int kind) { return kind >= 1 && kind <= 3 ? 1 : 2; }

// int() of the language: defined for every float.
int32_t ToInt(float x) {
    // NaN gives 0 and an infinity of either sign gives the int32 maximum; finite values at or
    // beyond 2^31 in size saturate, and the rest truncate toward zero: 3.9 gives 3, -3.9 gives -3.
    if (std::isnan(x)) return 0;
    if (std::isinf(x)) return std::numeric_limits<int32_t>::max();
    if (x >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

// The lowest eight bits of int(b): 0..255.
int ShiftCount(float b) { return static_cast<int>(static_cast<uint32_t>(ToInt(b)) & 0xFFu); }

float ShiftLeft(float a, float b) {
    // The count is taken modulo 256: b = 257 gives 1, b = -1 gives 255.
    const int count = ShiftCount(b);
    // A 32-bit shift by 32 or more is undefined in C++, so those counts give 0 outright.
    if (count >= 32) return 0.0f;
    // Shifted as unsigned so bits may pass into the sign bit without undefined behaviour: 1 << 31
    // gives the pattern 0x80000000, read back as -2147483648.
    const uint32_t bits = static_cast<uint32_t>(ToInt(a)) << count;
    int32_t value;
    std::memcpy(&value, &bits, sizeof value);  // the 32-bit pattern as a signed number
    return static_cast<float>(value);
}

float ShiftRight(float a, float b) {
    const int count = ShiftCount(b);
    // The negative branch below rounds toward minus infinity: -5 >> 1 is ~(4 >> 1) = ~2 = -3.
    const int32_t value = ToInt(a);
    // After 32 or more places every bit is a copy of the sign bit, giving -1 or 0.
    if (count >= 32) return value < 0 ? -1.0f : 0.0f;
    // Arithmetic shift written without relying on how >> treats negatives.
    if (value < 0) return static_cast<float>(~(~value >> count));
    return static_cast<float>(value >> count);
}

// Unchecked: i must be below the operand count of e's kind, one for kinds 1 to 3 and two for the
// rest.
Expression* Operand(const Expression* e, int i) { return static_cast<Expression*>(e->param.operands.data) + i; }

// ---- parser ----

enum class EntryType { Operator, Group, Call, CallName };

// One operator-stack entry; text points into the parsed text or at a string literal, and is looked
// up again with FindOperator when the entry is bound.
struct StackEntry {
    const char* text;
    int length;
    EntryType type;
    // Operands below this height belong outside the entry's group or call.
    int floor;
};

// One per open call, stacked in calls; arguments gathers each finished argument at a "," met at
// the call's own level, and the last one at its ")".
struct CallRecord {
    int op_height;       // operator stack height just after the call's marker
    int operand_height;  // operand stack height at its "("
    ExpressionArray arguments;
};

// Since body element 0 is the name, a body length of 1 means a macro with nothing to evaluate.
struct ExpressionMacro {
    const char* name;  // the name of the macro's variable record
    int length;
    ExpressionArray body;  // the name's variable reference, then the body
};

// Shared state of the parse functions: operands and ops are the shunting-yard stacks, calls
// mirrors each call marker on ops, macros holds the definitions met so far, nodes counts nodes as
// they are made (macro copies included) and nesting counts open groups and calls.
struct Parser {
    // Owned by the caller; every variable node points into one of its records, so the list must
    // outlive the parsed expression.
    VariableList* variables;
    ExpressionArray operands;  // Expression
    ExpressionArray ops;       // StackEntry
    ExpressionArray calls;     // CallRecord
    ExpressionArray macros;    // ExpressionMacro
    int nodes;
    int nesting;
};

// Empty; the first GrowArray allocates. element_size is kept so the array can be refilled after a
// reset.
ExpressionArray MakeArray(int32_t element_size) { return ExpressionArray{nullptr, 0, 0, element_size}; }

// Unchecked: i must lie within the allocation and T must match element_size.
template <class T>
T* At(const ExpressionArray& a, int i) {
    return static_cast<T*>(a.data) + i;
}

// Only for arrays of Expression: each element's children go, then the buffer, and the array is
// left empty but reusable. The other stacks are freed with std::free directly.
void FreeExpressionArray(ExpressionArray* a) {
    for (int i = 0; i < a->length; ++i) FreeExpression(At<Expression>(*a, i));
    std::free(a->data);
    *a = MakeArray(a->element_size);
}

// Counts a new node against the limit.
bool CountNode(Parser& p) { return ++p.nodes <= kExpressionMaxNodes; }

// EvaluateExpression recurses once per level, so refusing depth beyond kExpressionMaxDepth bounds
// that recursion; on false nothing is taken over and the caller still owns e.
bool PushOperand(Parser& p, const Expression& e) {
    if (e.depth > kExpressionMaxDepth) return false;
    return GrowArray(&p.operands, &e);
}

Expression Constant(float value) {
    Expression e{};
    e.kind = kExprConstant;
    e.depth = 1;
    e.param.value = value;
    return e;
}

bool PushConstant(Parser& p, float value) {
    if (!CountNode(p)) return false;
    return PushOperand(p, Constant(value));
}

// Repeated names share one record, so every "x" in a text reads and writes the same value.
bool MakeVariableReference(Parser& p, const char* name, int length, Expression& out) {
    Variable* v = FindOrAddVariable(p.variables, name, length);
    if (v == nullptr || !CountNode(p)) return false;
    out = Expression{};
    out.kind = kExprVariable;
    out.depth = 1;
    out.param.variable = &v->value;
    return true;
}

// A node of `kind` over `count` operands, which it takes over. On failure
// the operands are released.
bool MakeOperator(Parser& p, int kind, Expression* operands, int count, Expression& out) {
    out = Expression{};
    out.kind = kind;
    out.param.operands = MakeArray(sizeof(Expression));
    int depth = 0;
    // The node is counted before the loop, so once a limit is hit every operand is still walked
    // and released rather than left behind.
    bool ok = CountNode(p);
    for (int i = 0; i < count; ++i) {
        if (operands[i].depth > depth) depth = operands[i].depth;
        if (ok && !GrowArray(&out.param.operands, &operands[i])) {
            ok = false;
            // Operands already in the array are released together with out below.
            FreeExpression(&operands[i]);  // not taken over by the array
        } else if (!ok) {
            FreeExpression(&operands[i]);
        }
    }
    // One more than the deepest operand: 1 + 2 * 3 has depth 3 (constants 1, product 2, sum 3).
    out.depth = depth + 1;
    if (!ok || out.depth > kExpressionMaxDepth) {
        FreeExpression(&out);
        return false;
    }
    return true;
}

bool MakeInfixExpression(Parser& p, int kind, const Expression& left, const Expression& right, Expression& out) {
    // Copying into pair first is what lets a caller pass the same Expression as right operand and
    // out, as ExpandMacro does with tail: MakeOperator clears out before reading the operands.
    Expression pair[2] = {left, right};
    return MakeOperator(p, kind, pair, 2, out);
}

// Deep copy that counts each copied node; on failure target is left a constant 0 owning nothing,
// so releasing it is harmless.
bool CopyExpression(Parser& p, Expression* target, const Expression* source) {
    *target = *source;
    if (!CountNode(p)) {
        *target = Constant(0.0f);
        return false;
    }
    if (source->kind >= 1 && source->kind <= 24) {
        target->param.operands = MakeArray(sizeof(Expression));
        for (int i = 0; i < source->param.operands.length; ++i) {
            Expression copy;
            const bool copied = CopyExpression(p, &copy, Operand(source, i));
            if (!copied || !GrowArray(&target->param.operands, &copy)) {
                FreeExpression(&copy);
                FreeExpression(target);
                *target = Constant(0.0f);
                return false;
            }
        }
    } else if (source->kind == kExprCall) {
        target->param.call.arguments = MakeArray(sizeof(Expression));
        target->param.call.context = nullptr;
        // The copy gets a freshly zeroed context; the source's context contents are not carried
        // over.
        const size_t size = source->param.call.function->context_size;
        bool ok = true;
        if (size != 0) {
            target->param.call.context = std::calloc(1, size);
            ok = target->param.call.context != nullptr;
        }
        for (int i = 0; ok && i < source->param.call.arguments.length; ++i) {
            Expression copy;
            ok = CopyExpression(p, &copy, At<Expression>(source->param.call.arguments, i));
            if (!ok || !GrowArray(&target->param.call.arguments, &copy)) {
                FreeExpression(&copy);
                ok = false;
            }
        }
        if (!ok) {
            FreeExpression(target);
            *target = Constant(0.0f);
            return false;
        }
    }
    return true;
}

// Moves the top operand out without releasing it; out now owns it.
bool PopOperand(Parser& p, Expression& out) {
    if (p.operands.length == 0) return false;
    out = *At<Expression>(p.operands, --p.operands.length);
    return true;
}

// Binds the operator `text` over the top operands (the top is the right one).
int BindOperator(Parser& p, const char* text, int length, int floor) {
    // Entries keep their spelling, so "-u" finds the unary kind and a lone "-" finds subtraction,
    // listed first in kOperators.
    const int kind = FindOperator(text, length, -1);
    if (kind == 0) return -1;
    const int count = OperandCount(kind);
    // Only operands pushed since the enclosing group or call opened may be taken, so an operator
    // never reaches outside its parentheses.
    if (p.operands.length - floor < count) return -1;
    Expression* top = At<Expression>(p.operands, p.operands.length - count);
    // Assignment needs a bare variable on its left: "x = 3" binds, "3 = x" makes the text invalid.
    if (kind == kExprAssign && top[0].kind != kExprVariable) return -1;
    // Copied out because the popped slots are overwritten by the next push; MakeOperator then owns
    // them.
    Expression taken[2];
    for (int i = 0; i < count; ++i) taken[i] = top[i];
    p.operands.length -= count;
    Expression node;
    if (!MakeOperator(p, kind, taken, count, node)) return -1;
    if (!PushOperand(p, node)) {
        FreeExpression(&node);
        return -1;
    }
    return 0;
}

StackEntry* TopEntry(Parser& p) {
    return p.ops.length > 0 ? At<StackEntry>(p.ops, p.ops.length - 1) : nullptr;
}

int CurrentFloor(Parser& p) {
    const StackEntry* top = TopEntry(p);
    return top != nullptr ? top->floor : 0;
}

// Operators and call names inherit the floor of the entry below; groups and call markers start a
// new floor at the current operand count.
bool PushEntry(Parser& p, const char* text, int length, EntryType type) {
    StackEntry e{text, length, type, type == EntryType::Operator || type == EntryType::CallName
                                         ? CurrentFloor(p)
                                         : p.operands.length};
    if (type == EntryType::Group || type == EntryType::Call) {
        if (++p.nesting > kExpressionMaxNesting) return false;
    }
    return GrowArray(&p.ops, &e);
}

const ExpressionMacro* FindMacro(const Parser& p, const char* name, int length) {
    for (int i = p.macros.length - 1; i >= 0; --i) {  // the last definition wins
        const ExpressionMacro* m = At<ExpressionMacro>(p.macros, i);
        if (m->length == length && std::memcmp(m->name, name, length) == 0) return m;
    }
    return nullptr;
}

// kFunctions holds only its end marker, so this finds no name, and every call must be "$" or a
// macro defined earlier.
const ExpressionFunction* FindFunction(const char* name, int length) {
    for (const ExpressionFunction* f = kFunctions; f->name != nullptr; ++f)
        if (static_cast<int>(std::strlen(f->name)) == length && std::memcmp(f->name, name, length) == 0) return f;
    return nullptr;
}

// The chain "$1 = a1, $2 = a2, ..., body copies", nested to the right.
bool ExpandMacro(Parser& p, const ExpressionMacro& macro, ExpressionArray& args, Expression& out) {
    // Body element 0 is the name, so only elements 1 on are copied: the last is the innermost tail
    // and earlier ones are put in front with ",". For $(sq, $1 * $1), sq(3) becomes $1 = 3, ($1 *
    // $1), which evaluates to 9.
    Expression tail;
    bool ok = true;
    const int body = macro.body.length;
    // A macro defined with no body expands to constant 0 after its assignments.
    if (body <= 1) {
        ok = CountNode(p);
        tail = Constant(0.0f);
    } else {
        ok = CopyExpression(p, &tail, At<Expression>(macro.body, body - 1));
    }
    for (int i = body - 2; ok && i >= 1; --i) {
        Expression copy;
        if (!CopyExpression(p, &copy, At<Expression>(macro.body, i))) {
            FreeExpression(&copy);
            ok = false;
            break;
        }
        ok = MakeInfixExpression(p, kExprSequence, copy, tail, tail);
        // MakeOperator has already released both operands, so tail becomes a constant that the
        // release below cannot free twice.
        if (!ok) tail = Constant(0.0f);
    }
    // Arguments move into the assignments, last first; args.length always
    // counts those not yet moved, which the caller releases on failure.
    while (ok && args.length > 0) {
        // Built last argument first, so the first argument ends up outermost: m(4, 5) runs $1 = 4
        // before $2 = 5.
        const int position = args.length;  // 1-based
        char name[16];
        std::snprintf(name, sizeof name, "$%d", position);
        Expression reference;
        // The reference comes from the same variable list, so it is the very record the body
        // copies read.
        if (!MakeVariableReference(p, name, 2, reference)) {
            ok = false;
            break;
        }
        Expression assign;
        // Decremented before the assignment is built, since MakeInfixExpression takes the argument
        // over even when it fails.
        --args.length;
        if (!MakeInfixExpression(p, kExprAssign, reference, *At<Expression>(args, args.length), assign)) {
            ok = false;
            break;
        }
        ok = MakeInfixExpression(p, kExprSequence, assign, tail, tail);
        if (!ok) tail = Constant(0.0f);
    }
    if (!ok) {
        FreeExpression(&tail);
        return false;
    }
    out = tail;
    return true;
}

// ")" of a call: its marker and name are on top of the operator stack.
bool CloseCall(Parser& p) {
    // The "{" marker is on top with the call name below; both are dropped and the nesting they
    // counted undone.
    p.ops.length -= 1;  // "{"
    const StackEntry name = *At<StackEntry>(p.ops, --p.ops.length);
    --p.nesting;
    CallRecord record = *At<CallRecord>(p.calls, --p.calls.length);
    bool ok = true;
    // Operands above the height recorded at "(" form the final argument; m() has none.
    if (p.operands.length > record.operand_height) {
        Expression last;
        PopOperand(p, last);
        if (!GrowArray(&record.arguments, &last)) {
            FreeExpression(&last);
            ok = false;
        }
    }
    if (ok && name.length == 1 && name.text[0] == '$') {
        // A definition: $(name, body...).
        if (record.arguments.length < 1 || At<Expression>(record.arguments, 0)->kind != kExprVariable) {
            ok = false;
        } else {
            // Recovers the Variable from the pointer to its value field, so the macro uses the
            // record's own name, which lives as long as the variable list.
            const float* value = At<Expression>(record.arguments, 0)->param.variable;
            const Variable* v = reinterpret_cast<const Variable*>(reinterpret_cast<const char*>(value) -
                                                                  offsetof(Variable, value));
            ExpressionMacro m{v->name, static_cast<int>(std::strlen(v->name)), record.arguments};
            // The whole argument list moves into the macro, and the definition itself evaluates to
            // 0.
            if (GrowArray(&p.macros, &m)) {
                record.arguments = MakeArray(sizeof(Expression));  // now the macro's
                return PushConstant(p, 0.0f);
            }
            ok = false;
        }
    } else if (ok) {
        if (const ExpressionMacro* macro = FindMacro(p, name.text, name.length)) {
            Expression chain;
            // ExpandMacro takes the arguments it consumes; any left in record.arguments are
            // released below.
            ok = ExpandMacro(p, *macro, record.arguments, chain);
            if (ok && !PushOperand(p, chain)) {
                FreeExpression(&chain);
                ok = false;
            }
        } else if (const ExpressionFunction* f = FindFunction(name.text, name.length)) {
            Expression call{};
            call.kind = kExprCall;
            call.param.call.function = f;
            call.param.call.arguments = record.arguments;
            record.arguments = MakeArray(sizeof(Expression));
            call.depth = 1;
            for (int i = 0; i < call.param.call.arguments.length; ++i) {
                const int d = At<Expression>(call.param.call.arguments, i)->depth + 1;
                if (d > call.depth) call.depth = d;
            }
            if (f->context_size != 0) call.param.call.context = std::calloc(1, f->context_size);
            ok = CountNode(p) && (f->context_size == 0 || call.param.call.context != nullptr) &&
                 PushOperand(p, call);
            if (!ok) FreeExpression(&call);
        } else {
            ok = false;
        }
    }
    FreeExpressionArray(&record.arguments);
    return ok;
}

bool CloseParenthesis(Parser& p) {
    // Operators are bound down to the first group or call marker above the innermost call's
    // marker; with no call open the limit is 0.
    const int call_height = p.calls.length > 0 ? At<CallRecord>(p.calls, p.calls.length - 1)->op_height : 0;
    for (;;) {
        StackEntry* top = TopEntry(p);
        if (p.ops.length <= call_height || top == nullptr || top->type != EntryType::Operator) break;
        const StackEntry entry = *top;
        --p.ops.length;
        if (BindOperator(p, entry.text, entry.length, entry.floor) != 0) return false;
    }
    StackEntry* top = TopEntry(p);
    // A ")" with no "(" open finds nothing here and the text is invalid.
    if (top == nullptr) return false;
    if (top->type == EntryType::Group) {
        --p.ops.length;
        --p.nesting;
        return true;
    }
    if (top->type == EntryType::Call) return CloseCall(p);
    return false;
}

// Whether the operator on the stack is bound before the incoming one is pushed: a tighter one
// (lower number) always is, an equal one only when the incoming kind groups from the left. "8 - 3
// - 2" binds the first "-" on seeing the second, giving 3; in "1 + 2 * 3" the "+" waits, giving 7.
bool BindsFirst(int top_kind, int token_kind) {
    if (kPrecedence[top_kind] < kPrecedence[token_kind]) return true;
    return kPrecedence[top_kind] == kPrecedence[token_kind] && LeftAssociative(token_kind);
}

bool HandleOperator(Parser& p, const char* text, int length) {
    const int kind = FindOperator(text, length, -1);
    if (kind == 0) return false;
    for (;;) {
        StackEntry* top = TopEntry(p);
        // A "," directly inside a call ends an argument; inside a plain group, as in "(a = 1, a +
        // 1)", it is the sequence operator and yields its right side.
        if (kind == kExprSequence && top != nullptr && top->type == EntryType::Call) {
            CallRecord* record = At<CallRecord>(p.calls, p.calls.length - 1);
            if (p.operands.length <= record->operand_height) return false;
            Expression argument;
            PopOperand(p, argument);
            if (!GrowArray(&record->arguments, &argument)) {
                FreeExpression(&argument);
                return false;
            }
            return true;
        }
        // Nothing has a lower number than the unary kinds, so an incoming unary operator binds
        // nothing: in "2 * -3" the "-u" waits above "*".
        if (top != nullptr && top->type == EntryType::Operator &&
            BindsFirst(FindOperator(top->text, top->length, -1), kind)) {
            const StackEntry entry = *top;
            --p.ops.length;
            if (BindOperator(p, entry.text, entry.length, entry.floor) != 0) return false;
            continue;
        }
        return PushEntry(p, text, length, EntryType::Operator);
    }
}

// Only digits and "." reach here; at least one digit and at most one point are required, so
// "1.2.3" fails and "5." reads as 5. "1e5" is refused earlier: its "e" is a name where an operator
// is expected.
bool PushNumber(Parser& p, const char* text, int length) {
    int digits = 0, points = 0;
    for (int i = 0; i < length; ++i) (text[i] == '.' ? points : digits) += 1;
    if (digits == 0 || points > 1) return false;
    // Built in single precision, as the rules have always read their numbers.
    float v = 0.0f;
    int after_point = 0;
    bool seen_point = false;
    for (int i = 0; i < length; ++i) {
        if (text[i] == '.') {
            seen_point = true;
            continue;
        }
        // All digits go into one float and the point is applied afterwards by division, "12.5"
        // being 125 / 10; beyond 2^24 digits round, so "16777217" reads as 16777216.
        v = v * 10.0f + static_cast<float>(text[i] - '0');
        if (seen_point) ++after_point;
    }
    for (int i = 0; i < after_point; ++i) v /= 10.0f;
    return PushConstant(p, v);
}

// Only "$" or a name already known when its "(" is read opens a call, so a macro must be defined
// earlier in the text than its first use.
bool OpenCall(Parser& p, const char* name, int length) {
    const bool known = (length == 1 && name[0] == '$') || FindMacro(p, name, length) != nullptr ||
                       FindFunction(name, length) != nullptr;
    if (!known) return false;
    if (!PushEntry(p, name, length, EntryType::CallName)) return false;
    if (!PushEntry(p, "{", 1, EntryType::Call)) return false;
    // op_height is taken after the marker is pushed, so CloseParenthesis binds only the operators
    // of this call's own arguments.
    CallRecord record{p.ops.length, p.operands.length, MakeArray(sizeof(Expression))};
    return GrowArray(&p.calls, &record);
}

// No group or call may remain open; leftover operators bind from the top. A text of only spaces or
// comments evaluates to 0.
bool FinishText(Parser& p, Expression& result) {
    while (StackEntry* top = TopEntry(p)) {
        if (top->type != EntryType::Operator) return false;  // an open "(" or call
        const StackEntry entry = *top;
        --p.ops.length;
        if (BindOperator(p, entry.text, entry.length, entry.floor) != 0) return false;
    }
    if (p.operands.length == 0) {
        if (!CountNode(p)) return false;
        result = Constant(0.0f);
        return true;
    }
    if (p.operands.length != 1) return false;
    PopOperand(p, result);
    return true;
}

// ops entries own nothing, so its buffer is freed directly; leftover operands, partly gathered
// call arguments and macro bodies are released. A successful result was already popped off
// operands, so it survives.
void ReleaseParser(Parser& p) {
    FreeExpressionArray(&p.operands);
    std::free(p.ops.data);
    for (int i = 0; i < p.calls.length; ++i) FreeExpressionArray(&At<CallRecord>(p.calls, i)->arguments);
    std::free(p.calls.data);
    for (int i = 0; i < p.macros.length; ++i) FreeExpressionArray(&At<ExpressionMacro>(p.macros, i)->body);
    std::free(p.macros.data);
}

// Tokenizes and parses; false when the text is invalid.
bool ParseInto(Parser& p, const char* text, int length, Expression& result) {
    unsigned expect = kOpen | kNumber | kName;
    // A name waits because only the next token tells a call from a variable; spaces are skipped
    // meanwhile, so "sq (3)" is still a call.
    const char* pending = nullptr;  // a name waiting to see whether "(" follows
    int pending_length = 0;
    const char* end = text + length;
    const char* s = text;

    auto flush_pending = [&]() -> bool {
        if (pending == nullptr) return true;
        Expression reference;
        const bool ok = MakeVariableReference(p, pending, pending_length, reference) && PushOperand(p, reference);
        pending = nullptr;
        return ok;
    };

    while (s < end) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c == '#') {  // comment
            while (s < end && *s != '\n') ++s;
            continue;
        }
        if (c == '\n') {
            const char* run = s;
            while (run < end && IsSpace(static_cast<unsigned char>(*run))) ++run;
            // A line break acts as "," after a finished operand when more text follows that is not
            // ")": "x = 1\ny = 2" is the sequence x = 1, y = 2, whose value is 2. After an
            // operator, at the end or before ")", line breaks are plain space.
            const bool separates = (expect & kOperator) != 0 && run < end && *run != ')';
            s = run;
            if (!separates) continue;
            if (!flush_pending() || !HandleOperator(p, ",", 1)) return false;
            expect = kNumber | kName | kOpen;
            continue;
        }
        if (IsSpace(c)) {
            while (s < end && *s != '\n' && IsSpace(static_cast<unsigned char>(*s))) ++s;
            continue;
        }
        if (IsDigit(c)) {
            if ((expect & kNumber) == 0) return false;
            const char* start = s;
            while (s < end && (IsDigit(static_cast<unsigned char>(*s)) || *s == '.')) ++s;
            if (!PushNumber(p, start, static_cast<int>(s - start))) return false;
            expect = kOperator | kClose;
            continue;
        }
        if (IsNameStart(c)) {
            if ((expect & kName) == 0) return false;
            const char* start = s;
            while (s < end && IsNameChar(static_cast<unsigned char>(*s))) ++s;
            pending = start;
            pending_length = static_cast<int>(s - start);
            expect = kOperator | kOpen | kClose;
            continue;
        }
        if (c == '(') {
            if ((expect & kOpen) == 0) return false;
            ++s;
            if (pending != nullptr) {
                const char* name = pending;
                pending = nullptr;
                if (!OpenCall(p, name, pending_length)) return false;
            } else if (!PushEntry(p, "(", 1, EntryType::Group)) {
                return false;
            }
            expect = kNumber | kName | kOpen | kClose;
            continue;
        }
        if (c == ')') {
            if ((expect & kClose) == 0) return false;
            ++s;
            // The waiting name is pushed first, so it lies inside the group when its operators are
            // bound.
            if (!flush_pending() || !CloseParenthesis(p)) return false;
            expect = kOperator | kClose;
            continue;
        }
        if ((expect & kOperator) != 0) {
            // The longest run of operator characters that still names an
            // infix operator, once one has matched.
            const char* start = s;
            int matched = 0;
            int taken = 0;
            while (start + taken < end) {
                const unsigned char d = static_cast<unsigned char>(start[taken]);
                if (IsNameChar(d) || IsSpace(d) || d == '(' || d == ')') break;
                ++taken;
                // Scanning continues past a non-match while nothing has matched, so "!=" is found
                // although a lone "!" is no infix operator; after a match it stops at the first
                // longer run that fails: "*-" in "2*-3" fails, "*" is taken and "-" is read as
                // unary.
                if (FindOperator(start, taken, 0) != 0)
                    matched = taken;
                else if (matched != 0)
                    break;
            }
            if (matched == 0) return false;
            s = start + matched;
            if (!flush_pending() || !HandleOperator(p, start, matched)) return false;
            expect = kNumber | kName | kOpen;
            continue;
        }
        // A unary operator where an operand is expected.
        const char* unary = c == '-' ? "-u" : c == '!' ? "!u" : c == '^' ? "^u" : nullptr;
        if (unary == nullptr) return false;
        ++s;
        if (!HandleOperator(p, unary, 2)) return false;
        expect = kNumber | kName | kOpen;
    }
    if (!flush_pending()) return false;
    return FinishText(p, result);
}

}  // namespace

// Capacity doubles from 1 and is refused past half the int32 range; when realloc fails the array
// is unchanged and the caller still owns element. The bytes are copied, so an Expression moves
// shallowly and the array takes over its children.
bool GrowArray(ExpressionArray* array, const void* element) {
    if (array->length >= array->capacity) {
        if (array->capacity > std::numeric_limits<int32_t>::max() / 2) return false;
        const int32_t capacity = array->capacity == 0 ? 1 : array->capacity * 2;
        void* data = std::realloc(array->data, static_cast<size_t>(capacity) * array->element_size);
        if (data == nullptr) return false;
        array->data = data;
        array->capacity = capacity;
    }
    std::memcpy(static_cast<char*>(array->data) + static_cast<size_t>(array->length) * array->element_size, element,
                array->element_size);
    ++array->length;
    return true;
}

// unary -1 accepts any entry, 1 only kinds 1 to 3, 0 only the others, and the first match in
// kOperators wins: ("-", 1, 1) gives kind 1, ("-", 1, 0) gives subtraction, kind 9.
int FindOperator(const char* text, int length, int unary) {
    for (const OperatorEntry& e : kOperators) {
        if (static_cast<int>(std::strlen(e.text)) != length || std::memcmp(e.text, text, length) != 0) continue;
        const bool is_unary = e.kind >= 1 && e.kind <= 3;
        if (unary == -1 || (unary == 1 && is_unary) || (unary == 0 && !is_unary)) return e.kind;
    }
    return 0;
}

// The stored name must match in full, so a search for "ab" does not find "abc"; a new record
// starts at value 0 and goes to the head of the list.
Variable* FindOrAddVariable(VariableList* variables, const char* name, int length) {
    if (variables == nullptr || name == nullptr || length <= 0) return nullptr;
    if (!IsNameStart(static_cast<unsigned char>(name[0]))) return nullptr;
    for (Variable* v = variables->head; v != nullptr; v = v->next)
        if (std::strncmp(v->name, name, length) == 0 && v->name[length] == '\0') return v;
    // Sized for the fixed fields plus the name and its terminator, which live inline at the end of
    // the record.
    auto* v = static_cast<Variable*>(std::malloc(offsetof(Variable, name) + static_cast<size_t>(length) + 1));
    if (v == nullptr) return nullptr;
    v->value = 0.0f;
    std::memcpy(v->name, name, length);
    v->name[length] = '\0';
    v->next = variables->head;
    variables->head = v;
    return v;
}

// Every variable node parsed with this list then points at freed memory, so the expression must be
// evaluated and released first, as Evaluate in the rule check does.
void FreeVariables(VariableList* variables) {
    if (variables == nullptr) return;
    Variable* v = variables->head;
    while (v != nullptr) {
        Variable* next = v->next;
        std::free(v);
        v = next;
    }
    variables->head = nullptr;
}

// The result is one heap node: the caller releases its children with FreeExpression and the node
// with std::free. Variables made during a parse stay in the list even when it fails.
Expression* ParseExpression(const char* text, int length, VariableList* variables) {
    if (text == nullptr || length < 0 || length > kExpressionMaxText || variables == nullptr) return nullptr;
    Parser p{variables,
             MakeArray(sizeof(Expression)),
             MakeArray(sizeof(StackEntry)),
             MakeArray(sizeof(CallRecord)),
             MakeArray(sizeof(ExpressionMacro)),
             0,
             0};
    Expression result;
    const bool ok = ParseInto(p, text, length, result);
    ReleaseParser(p);
    if (!ok) return nullptr;
    auto* node = static_cast<Expression*>(std::malloc(sizeof(Expression)));
    if (node == nullptr) {
        FreeExpression(&result);
        return nullptr;
    }
    *node = result;
    return node;
}

// Both a null expression and an unknown kind give NaN.
float EvaluateExpression(const Expression* e) {
    if (e == nullptr) return std::numeric_limits<float>::quiet_NaN();
    switch (e->kind) {
        case kExprConstant:
            return e->param.value;
        case kExprVariable:
            return *e->param.variable;
        case kExprCall:
            return e->param.call.function->evaluate(e->param.call.function, &e->param.call.arguments,
                                                    e->param.call.context);
        case kExprAssign: {
            // The right side is evaluated and stored, and that value is the result, so "a = b = 2"
            // sets both to 2.
            const float b = EvaluateExpression(Operand(e, 1));
            *Operand(e, 0)->param.variable = b;
            return b;
        }
        // && and || return an operand's value, not 1: "2 && 5" is 5 and "0 || 7" is 7; the right
        // side runs only when needed. A NaN on the left counts as true for && and as false for ||.
        case kExprLogicalAnd: {
            const float a = EvaluateExpression(Operand(e, 0));
            if (a == 0.0f) return 0.0f;
            const float b = EvaluateExpression(Operand(e, 1));
            return b != 0.0f ? b : 0.0f;
        }
        case kExprLogicalOr: {
            const float a = EvaluateExpression(Operand(e, 0));
            if (a != 0.0f && !std::isnan(a)) return a;
            const float b = EvaluateExpression(Operand(e, 1));
            return b != 0.0f ? b : 0.0f;
        }
        default:
            break;
    }
    if (e->kind < 1 || e->kind > 24) return std::numeric_limits<float>::quiet_NaN();
    const float a = EvaluateExpression(Operand(e, 0));
    if (e->kind == kExprNegate) return -a;
    // NaN is not 0, so "!" of NaN gives 0.
    if (e->kind == kExprNot) return a == 0.0f ? 1.0f : 0.0f;
    if (e->kind == kExprComplement) return static_cast<float>(~ToInt(a));
    // Both sides of every remaining kind are evaluated, including ",", whose left side runs only
    // for its effects.
    const float b = EvaluateExpression(Operand(e, 1));
    switch (e->kind) {
        case kExprPower: return ::powf(a, b);
        // Float division: 1 / 0 gives an infinity and 0 / 0 NaN; a NaN final result is reported by
        // CheckRule as a calculation error.
        case kExprDivide: return a / b;
        case kExprMultiply: return a * b;
        case kExprRemainder: return ::fmodf(a, b);
        case kExprAdd: return a + b;
        case kExprSubtract: return a - b;
        case kExprShiftLeft: return ShiftLeft(a, b);
        case kExprShiftRight: return ShiftRight(a, b);
        // Comparisons give 1 or 0; any comparison with NaN gives 0 except "!=", which gives 1.
        case kExprLess: return a < b ? 1.0f : 0.0f;
        case kExprLessEqual: return a <= b ? 1.0f : 0.0f;
        case kExprGreater: return a > b ? 1.0f : 0.0f;
        case kExprGreaterEqual: return a >= b ? 1.0f : 0.0f;
        case kExprEqual: return a == b ? 1.0f : 0.0f;
        case kExprNotEqual: return a != b ? 1.0f : 0.0f;
        // The bit operators work on ToInt of each side: 5.7 & 3 is 5 & 3 = 1.
        case kExprBitAnd: return static_cast<float>(ToInt(a) & ToInt(b));
        case kExprBitOr: return static_cast<float>(ToInt(a) | ToInt(b));
        case kExprBitXor: return static_cast<float>(ToInt(a) ^ ToInt(b));
        case kExprSequence: return b;
        default: return std::numeric_limits<float>::quiet_NaN();
    }
}

// Releases what e owns but not e itself and leaves it a constant 0, so a second call finds nothing
// to free; a call's context goes through its function's cleanup before std::free.
void FreeExpression(Expression* e) {
    if (e == nullptr) return;
    if (e->kind >= 1 && e->kind <= 24) {
        FreeExpressionArray(&e->param.operands);
    } else if (e->kind == kExprCall) {
        FreeExpressionArray(&e->param.call.arguments);
        if (e->param.call.context != nullptr) {
            if (e->param.call.function->cleanup != nullptr)
                e->param.call.function->cleanup(e->param.call.function, e->param.call.context);
            std::free(e->param.call.context);
            e->param.call.context = nullptr;
        }
    }
    e->kind = kExprConstant;
    e->param.value = 0.0f;
}
