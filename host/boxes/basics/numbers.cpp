// Arithmetic and comparison on numbers: + - * / == != > < >= <=.
//
// The left inlet is hot: a number there is stored and the result of (left op right) goes out. The
// right inlet is cold: it only stores the right operand. "bang" sends the result again; a list of
// two numbers sets the right operand, then the left, and sends. A box created with a float argument
// ("+ 0.5") computes in floats; otherwise both operands are truncated to integers and the result is
// an integer. Division by zero gives 0. Comparisons send 1 or 0.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "basics.h"
#include "host/host.h"
#include "host/value.h"

namespace {

using host::Atoms;
using host::Symbol;

enum class Op : std::uint8_t { add, sub, mul, div, eq, ne, gt, lt, ge, le };

struct OpName {
    const char* name;
    Op op;
};
constexpr OpName kOps[] = {{"+", Op::add},  {"-", Op::sub},  {"*", Op::mul}, {"/", Op::div},  {"==", Op::eq},
                           {"!=", Op::ne}, {">", Op::gt},   {"<", Op::lt},  {">=", Op::ge}, {"<=", Op::le}};

struct numop {
    host::Object head;
    double left;
    double right;
    Op op;
    bool is_float;
    host::Outlet* out;
};

host::Class* s_numop_classes[std::size(kOps)] = {};

numop* numop_new(Symbol* name, Atoms args) {
    std::size_t k = 0;
    while (k + 1 < std::size(kOps) && std::strcmp(kOps[k].name, name->name) != 0) ++k;
    double right = 0.0;
    if (!basics::args::at_most(args, 1, "[right operand]") || !basics::args::number(args, 0, "the right operand", &right))
        return nullptr;
    auto* x = host::object_alloc<numop>(s_numop_classes[k]);
    if (!x) return nullptr;
    x->op = kOps[k].op;
    if (host::attr_args_offset(args) > 0) {
        x->right = args[0].as_float();
        x->is_float = args[0].type == host::AtomType::real;
    }
    host::inlet_new_proxy(host::as_object(x), 1);
    x->out = host::outlet_new(host::as_object(x), nullptr);
    return x;
}
void numop_free(numop*) {}

bool numop_compare(Op op, double a, double b) {
    switch (op) {
        case Op::eq: return a == b;
        case Op::ne: return a != b;
        case Op::gt: return a > b;
        case Op::lt: return a < b;
        case Op::ge: return a >= b;
        default: return a <= b;
    }
}

void numop_output(numop* x) {
    const Op op = x->op;
    if (op >= Op::eq) {
        const double a = x->is_float ? x->left : static_cast<double>(host::saturating_int(x->left));
        const double b = x->is_float ? x->right : static_cast<double>(host::saturating_int(x->right));
        host::send_int(x->out, numop_compare(op, a, b) ? 1 : 0);
        return;
    }
    if (x->is_float) {
        double r = 0.0;
        switch (op) {
            case Op::add: r = x->left + x->right; break;
            case Op::sub: r = x->left - x->right; break;
            case Op::mul: r = x->left * x->right; break;
            default: r = x->right == 0.0 ? 0.0 : x->left / x->right; break;
        }
        host::send_float(x->out, r);
        return;
    }
    // Integer arithmetic wraps like the machine's (done unsigned, so overflow is defined).
    const auto a = static_cast<std::uint64_t>(host::saturating_int(x->left));
    const auto b = static_cast<std::uint64_t>(host::saturating_int(x->right));
    std::int64_t r = 0;
    switch (op) {
        case Op::add: r = static_cast<std::int64_t>(a + b); break;
        case Op::sub: r = static_cast<std::int64_t>(a - b); break;
        case Op::mul: r = static_cast<std::int64_t>(a * b); break;
        default: {
            const auto sa = static_cast<std::int64_t>(a), sb = static_cast<std::int64_t>(b);
            r = sb == 0 || (sb == -1 && sa == INT64_MIN) ? (sb == 0 ? 0 : sa) : sa / sb;
            break;
        }
    }
    host::send_int(x->out, r);
}

void numop_float(numop* x, double v) {
    if (host::current_inlet(host::as_object(x)) == 1) {
        x->right = v;
        return;
    }
    x->left = v;
    numop_output(x);
}
void numop_int(numop* x, std::int64_t v) { numop_float(x, static_cast<double>(v)); }
void numop_bang(numop* x) {
    if (host::current_inlet(host::as_object(x)) == 0) numop_output(x);
}
void numop_list(numop* x, Symbol*, Atoms args) {
    if (args.empty()) return;
    if (host::current_inlet(host::as_object(x)) == 1) {
        x->right = args[0].as_float();
        return;
    }
    if (args.size() > 1) x->right = args[1].as_float();
    x->left = args[0].as_float();
    numop_output(x);
}
void numop_assist(numop*, host::AssistKind kind, std::int64_t index, char* text) {
    const char* s = kind == host::AssistKind::outlet ? "Result"
                    : index == 0                      ? "Left Operand (sends the result)"
                                                      : "Right Operand (stored)";
    std::snprintf(text, host::kAssistTextSize, "%s", s);
}

}  // namespace

namespace basics {
void numbers_setup() {
    for (std::size_t k = 0; k < std::size(kOps); ++k) {
        host::Class* c = host::class_new<numop_new, numop_free>(kOps[k].name);
        host::class_add_method<numop_int>(c, "int");
        host::class_add_method<numop_float>(c, "float");
        host::class_add_method<numop_bang>(c, "bang");
        host::class_add_method<numop_list>(c, "list");
        host::class_add_method<numop_assist>(c, "assist");
        host::class_register(c, host::Namespace::box);
        s_numop_classes[k] = c;
    }
}
}  // namespace basics
