// Linearisation of statements and expressions (see ws_linearize.h). Runs on
// the compiling thread; no lock. Both walks use a heap stack of frames, one
// per open node, so deep left spines and deep nesting never recurse.
#include "gateway/compilers/wmlscript/ws_linearize.h"

#include <cstring>

#include "gateway/compilers/wmlscript/ws_asm.h"
#include "gateway/compilers/wmlscript/ws_bc.h"
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_hash.h"
#include "gateway/compilers/wmlscript/ws_lexer.h"
#include "gateway/compilers/wmlscript/ws_mem.h"
#include "gateway/compilers/wmlscript/ws_stdlib.h"
#include "gateway/compilers/wmlscript/ws_tree.h"

// A loop being linearized: where continue and break jump to.
struct ws_loop_ctx {
  // Link to the enclosing loop's context. c->loops points at the innermost one, so the contexts
  // form a stack whose top is what continue and break read.
  ws_loop_ctx* outer;
  ws_asm_ins* continue_label;
  ws_asm_ins* break_label;
};

namespace {

// Growable stack over the compiler's memory layer.
template <typename T>
class Stack {
 public:
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  // ws_realloc moves the items as raw bytes and they are never destroyed one by one, so T must be
  // a plain struct such as the frames below.
  ~Stack() { ws_free(items_); }
  bool Push(const T& item) {
    if (size_ == capacity_) {
      // Capacity doubles from 32 (32, 64, 128, ...). When ws_realloc fails, the old array and size
      // stay intact and Push returns false.
      const size_t capacity = capacity_ ? capacity_ * 2 : 32;
      auto* items = static_cast<T*>(ws_realloc(items_, capacity * sizeof(T)));
      if (items == nullptr) return false;
      items_ = items;
      capacity_ = capacity;
    }
    items_[size_++] = item;
    return true;
  }
  // Pop and Top assume a non-empty stack; both walks check Empty before calling them.
  void Pop() { --size_; }
  bool Empty() const { return size_ == 0; }
  T& Top() { return items_[size_ - 1]; }

 private:
  T* items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

void Append(ws_compiler* c, ws_asm_ins* ins) { ws_asm_append(c, ins); }
// Op, Var and Jump each build one instruction tagged with the given source line and append it at
// once to the compiler's current list.
void Op(ws_compiler* c, unsigned line, uint16_t opcode) { Append(c, ws_asm_ins_new(c, line, opcode)); }
void Var(ws_compiler* c, unsigned line, uint16_t type, uint8_t index) {
  Append(c, ws_asm_variable(c, line, type, index));
}
void Jump(ws_compiler* c, unsigned line, uint16_t type, ws_asm_ins* label) {
  Append(c, ws_asm_branch(c, line, type, label));
}

// Reports a failed constant interning.
void InternFailed(ws_compiler* c, unsigned line, int result) {
  // WS_BC_FULL means the constant pool has no index left, which becomes a compile error. Any other
  // failing result is treated as out of memory.
  if (result == WS_BC_FULL) ws_report_error(c, line, "too many constants");
  else ws_report_out_of_memory(c);
}

// An intern result of 1 means the constant sits in the pool at index, so only then is a load
// appended.
void LoadConst(ws_compiler* c, unsigned line, int result, uint16_t index) {
  if (result == 1) Append(c, ws_asm_load_const(c, line, index));
  else InternFailed(c, line, result);
}

// A null name yields null with no report. A name missing from the current function's variable hash
// is reported as unknown, and the caller then emits nothing for the node.
ws_var_entry* KnownVariable(ws_compiler* c, const ws_expr* e) {
  ws_var_entry* v = e->name ? ws_var_find(c, e->name) : nullptr;
  if (v == nullptr && e->name) ws_report_error(c, e->line, "unknown variable `%s'", e->name);
  return v;
}

// Literals arrive as an unsigned magnitude plus a sign, so both limits are checked on the
// magnitude. For example, 2147483648 with a negative sign becomes INT32_MIN, while the same
// magnitude unsigned is too large.
void IntegerConstant(ws_compiler* c, const ws_expr* e) {
  // Zero needs no pool entry whatever its sign, and only +1 has its own opcode; -1 goes through
  // the pool.
  if (e->integer == 0) {
    Op(c, e->line, WS_ASM_CONST_0);
    return;
  }
  if (e->integer == 1 && e->sign > 0) {
    Op(c, e->line, WS_ASM_CONST_1);
    return;
  }
  int32_t value;
  if (e->sign < 0) {
    if (e->integer > 0x80000000u) {
      ws_report_error(c, e->line, "integer too small");
      return;
    }
    // Negating in 64 bits keeps the magnitude 0x80000000 from overflowing before the narrowing
    // cast.
    value = static_cast<int32_t>(-static_cast<int64_t>(e->integer));
  } else {
    if (e->integer > 0x7FFFFFFFu) {
      ws_report_error(c, e->line, "integer literal too large");
      return;
    }
    value = static_cast<int32_t>(e->integer);
  }
  uint16_t index = 0;
  const int r = ws_bc_intern_integer(c->bc, &index, value);
  LoadConst(c, e->line, r, index);
}

// The arguments are already on the stack when this runs, because the expression walk linearizes
// them in list order first. Each branch either appends one call instruction or reports an error
// and appends nothing.
void Call(ws_compiler* c, const ws_expr* e) {
  const size_t args = e->arguments ? e->arguments->num_items : 0;
  switch (e->op) {
    case WS_CALL_LOCAL: {
      const auto* ref = static_cast<ws_func_ref*>(ws_hash_find(c->functions_hash, e->name));
      // A name with no defined body counts as unknown. The argument count must equal the
      // definition's parameter count exactly.
      if (ref == nullptr || !ref->defined) {
        ws_report_error(c, e->line, "unknown local function `%s'", e->name);
        return;
      }
      const ws_func_entry& f = c->functions[ref->findex];
      const size_t params = f.params ? f.params->num_items : 0;
      if (args != params) {
        ws_report_error(c, e->line, "invalid amount of arguments for `%s': expected %u, got %u", e->name,
                        static_cast<unsigned>(params), static_cast<unsigned>(args));
        return;
      }
      Append(c, ws_asm_call(c, e->line, ref->findex));
      return;
    }
    case WS_CALL_EXTERN: {
      const auto* pragma = static_cast<ws_url_pragma*>(ws_hash_find(c->pragma_use_hash, e->base));
      if (pragma == nullptr) {
        ws_report_error(c, e->line, "unknown external compilation unit `%s'", e->base);
        return;
      }
      // The argument count is encoded in one byte, so 256 or more arguments are refused.
      if (args > 255) {
        ws_report_error(c, e->line, "too many arguments for `%s#%s'", e->base, e->name);
        return;
      }
      uint16_t name_index = 0;
      // The external function is named by a string constant, interned like any string literal.
      const int r = ws_bc_intern_string(c->bc, &name_index, reinterpret_cast<const unsigned char*>(e->name),
                                        std::strlen(e->name));
      if (r != 1) {
        InternFailed(c, e->line, r);
        return;
      }
      Append(c, ws_asm_call_url(c, e->line, pragma->index, name_index, static_cast<uint8_t>(args)));
      return;
    }
    case WS_CALL_LIBRARY: {
      uint16_t library_id = 0;
      uint8_t findex = 0;
      uint8_t expected = 0;
      int library_found = 0;
      int function_found = 0;
      // The lookup yields the library id, the function index and its expected argument count, plus
      // flags saying which part was not found. Errors are reported library first, then function,
      // then count.
      ws_stdlib_lookup(e->base, e->name, &library_id, &findex, &expected, &library_found, &function_found);
      if (!library_found) {
        ws_report_error(c, e->line, "unknown system library `%s'", e->base);
      } else if (!function_found) {
        ws_report_error(c, e->line, "unknown library function `%s.%s'", e->base, e->name);
      } else if (args != expected) {
        ws_report_error(c, e->line, "invalid amount of arguments for `%s.%s': expected %u, got %u", e->base,
                        e->name, static_cast<unsigned>(expected), static_cast<unsigned>(args));
      } else {
        Append(c, ws_asm_call_lib(c, e->line, findex, library_id));
      }
      return;
    }
    default:
      ws_fatal_error("ws_expr_linearize(): unknown call expression type %x", static_cast<unsigned>(e->op));
  }
}

// Maps a compound assignment token to the arithmetic instruction applied between the old value and
// the right side. += and -= are absent because they have dedicated in-place instructions.
uint16_t CompoundInstruction(int op) {
  switch (op) {
    case WS_TOK_MULA: return WS_ASM_MUL;
    case WS_TOK_DIVA: return WS_ASM_DIV;
    case WS_TOK_REMA: return WS_ASM_REM;
    case WS_TOK_LSHIFTA: return WS_ASM_B_LSHIFT;
    case WS_TOK_RSSHIFTA: return WS_ASM_B_RSSHIFT;
    case WS_TOK_RSZSHIFTA: return WS_ASM_B_RSZSHIFT;
    case WS_TOK_ANDA: return WS_ASM_B_AND;
    case WS_TOK_ORA: return WS_ASM_B_OR;
    case WS_TOK_XORA: return WS_ASM_B_XOR;
    case WS_TOK_IDIVA: return WS_ASM_IDIV;
    default:
      ws_fatal_error("ws_expr_linearize(): unknown assignment operand %x", static_cast<unsigned>(op));
  }
}

// One open expression node. state counts the steps already taken, label1 and label2 hold the
// labels of conditional and logical nodes, item is the next call argument, and var is the target
// of an assignment.
struct ExprFrame {
  ws_expr* e;
  int state;
  ws_asm_ins* label1;
  ws_asm_ins* label2;
  ws_list_item* item;
  ws_var_entry* var;
};

// One open statement node. state, the labels and item play the same parts as in ExprFrame, with
// label3 holding the break label of a for loop.
struct StmtFrame {
  ws_stmt* s;
  int state;
  ws_asm_ins* label1;
  ws_asm_ins* label2;
  ws_asm_ins* label3;
  ws_list_item* item;
};

// Each declarator is declared before its initializer is linearized, so an initializer naming the
// same variable resolves to the new one. A failed declaration skips the initializer, and
// P_STORE_VAR consumes the initial value.
void VariableStatement(ws_compiler* c, ws_stmt* s) {
  for (ws_list_item* i = s->list ? s->list->head : nullptr; i; i = i->next) {
    auto* d = static_cast<ws_var_decl*>(i->data);
    if (d == nullptr || d->name == nullptr) continue;
    ws_var_entry* v = ws_var_declare(c, s->first_line, d->name);
    if (v && d->expr) {
      ws_expr_linearize(c, d->expr);
      Var(c, s->first_line, WS_ASM_P_STORE_VAR, v->vindex);
    }
  }
}

// The context lives in the syntax-tree pool and is never freed by itself; PopLoop only unlinks it.
// On failure the caller abandons the whole statement walk.
bool PushLoop(ws_compiler* c, ws_asm_ins* continue_label, ws_asm_ins* break_label) {
  auto* loop = static_cast<ws_loop_ctx*>(ws_pool_calloc(c->pool_stree, 1, sizeof(ws_loop_ctx)));
  if (loop == nullptr) {
    ws_report_out_of_memory(c);
    return false;
  }
  loop->outer = c->loops;
  loop->continue_label = continue_label;
  loop->break_label = break_label;
  c->loops = loop;
  return true;
}

void PopLoop(ws_compiler* c) {
  if (c->loops) c->loops = c->loops->outer;
}

}  // namespace

ws_var_entry* ws_var_find(ws_compiler* c, const char* name) {
  return static_cast<ws_var_entry*>(ws_hash_find(c->variables_hash, name));
}

// Variables get indexes in declaration order. With kWsMaxVariables at 256, the last admitted
// variable gets index 255, which fits vindex, and the 257th is refused. A redeclaration is
// reported at both the new line and the earlier one.
ws_var_entry* ws_var_declare(ws_compiler* c, unsigned line, const char* name) {
  const ws_var_entry* earlier = ws_var_find(c, name);
  if (earlier) {
    ws_report_error(c, line, "redeclaration of `%s'", name);
    ws_report_error(c, earlier->line, "`%s' previously declared here", name);
    return nullptr;
  }
  if (c->num_variables >= kWsMaxVariables) {
    ws_report_error(c, line, "too many local variables");
    return nullptr;
  }
  auto* v = static_cast<ws_var_entry*>(ws_calloc(1, sizeof(ws_var_entry)));
  // If the hash insert fails, the fresh entry is freed here so it does not leak.
  if (v == nullptr || !ws_hash_insert(c->variables_hash, name, v)) {
    ws_free(v);
    ws_report_out_of_memory(c);
    return nullptr;
  }
  v->line = line;
  v->vindex = static_cast<uint8_t>(c->num_variables++);
  return v;
}

// Each frame is visited once per step. A step may emit instructions and name one child, which is
// pushed and fully linearized before the frame is seen again; done pops the frame. A null child
// leaves the frame on top, so the next pass simply takes its next step.
void ws_expr_linearize(ws_compiler* c, ws_expr* root) {
  Stack<ExprFrame> stack;
  if (!stack.Push(ExprFrame{root, 0, nullptr, nullptr, nullptr, nullptr})) {
    ws_report_out_of_memory(c);
    return;
  }
  while (!stack.Empty()) {
    // Top is read afresh on each pass because Push can move the array and leave an older reference
    // dangling.
    ExprFrame& f = stack.Top();
    ws_expr* e = f.e;
    ws_expr* child = nullptr;  // pushed after this step
    if (e == nullptr) {
      stack.Pop();
      continue;
    }
    const unsigned line = e->line;
    bool done = false;
    switch (e->type) {
      // The left value is discarded with POP, and the right value stays as the comma expression's
      // result.
      case WS_EXPR_COMMA:
        if (f.state == 0) {
          f.state = 1;
          child = e->left;
        } else if (f.state == 1) {
          Op(c, line, WS_ASM_POP);
          f.state = 2;
          child = e->right;
        } else {
          done = true;
        }
        break;
      case WS_EXPR_ASSIGN:
        // The value being assigned is the node's left child. For compound operators other than +=
        // and -=, the old value is loaded first, so x *= 3 yields: load x, 3, MUL, store x, load
        // x.
        if (f.state == 0) {
          f.var = KnownVariable(c, e);
          if (f.var == nullptr) {
            done = true;
            break;
          }
          if (e->op != '=' && e->op != WS_TOK_ADDA && e->op != WS_TOK_SUBA) {
            // Called here only to reach its fatal error for an unknown operator.
            CompoundInstruction(e->op);  // an unknown operator is fatal before anything is appended
            Var(c, line, WS_ASM_P_LOAD_VAR, f.var->vindex);
          }
          f.state = 1;
          child = e->left;
        } else {
          const uint8_t v = f.var->vindex;
          if (e->op == '=') {
            Var(c, line, WS_ASM_P_STORE_VAR, v);
          } else if (e->op == WS_TOK_ADDA) {
            Var(c, line, WS_ASM_ADD_ASG, v);
          } else if (e->op == WS_TOK_SUBA) {
            Var(c, line, WS_ASM_SUB_ASG, v);
          } else {
            Op(c, line, CompoundInstruction(e->op));
            Var(c, line, WS_ASM_P_STORE_VAR, v);
          }
          // Every assignment reloads the variable, so the expression leaves the new value on the
          // stack.
          Var(c, line, WS_ASM_P_LOAD_VAR, v);
          done = true;
        }
        break;
      case WS_EXPR_CONDITIONAL:
        // Layout: condition, P_TJUMP else, second operand, P_JUMP end, else label, third operand,
        // end label. The conditional jump leads past the second operand.
        if (f.state == 0) {
          f.label1 = ws_asm_label(c, line);  // else
          f.label2 = ws_asm_label(c, line);  // end
          f.state = 1;
          child = e->left;
        } else if (f.state == 1) {
          Jump(c, line, WS_ASM_P_TJUMP, f.label1);
          f.state = 2;
          child = e->right;
        } else if (f.state == 2) {
          Jump(c, line, WS_ASM_P_JUMP, f.label2);
          Append(c, f.label1);
          f.state = 3;
          child = e->third;
        } else {
          Append(c, f.label2);
          done = true;
        }
        break;
      case WS_EXPR_LOGICAL:
        if (f.state == 0) {
          f.label1 = ws_asm_label(c, line);
          f.state = 1;
          child = e->left;
        } else if (f.state == 1) {
          // The logical operator token is itself the opcode, emitted after the left operand. The
          // P_TJUMP after it can skip the right operand, whose value TOBOOL converts.
          Op(c, line, static_cast<uint16_t>(e->op));
          Jump(c, line, WS_ASM_P_TJUMP, f.label1);
          f.state = 2;
          child = e->right;
        } else {
          Op(c, line, WS_ASM_TOBOOL);
          Append(c, f.label1);
          done = true;
        }
        break;
      case WS_EXPR_BINARY:
        if (f.state == 0) {
          f.state = 1;
          child = e->left;
        } else if (f.state == 1) {
          f.state = 2;
          child = e->right;
        } else {
          // The operator token is used directly as the opcode, emitted once both operands are on
          // the stack.
          Op(c, line, static_cast<uint16_t>(e->op));
          done = true;
        }
        break;
      case WS_EXPR_UNARY:
        if (f.state == 0) {
          f.state = 1;
          child = e->left;
        } else {
          Op(c, line, static_cast<uint16_t>(e->op));
          done = true;
        }
        break;
      case WS_EXPR_PREFIX:
      case WS_EXPR_POSTFIX: {
        const ws_var_entry* v = KnownVariable(c, e);
        if (v) {
          // Any operator other than '+' decrements. Postfix loads before the step and prefix after
          // it, so with x at 5, x++ leaves 5 and ++x leaves 6; either way x ends at 6.
          const uint16_t step = e->op == '+' ? WS_ASM_P_INCR_VAR : WS_ASM_DECR_VAR;
          if (e->type == WS_EXPR_POSTFIX) Var(c, line, WS_ASM_P_LOAD_VAR, v->vindex);
          Var(c, line, step, v->vindex);
          if (e->type == WS_EXPR_PREFIX) Var(c, line, WS_ASM_P_LOAD_VAR, v->vindex);
        }
        done = true;
        break;
      }
      case WS_EXPR_CALL:
        if (f.state == 0) {
          // The first visit fetches the argument list. Each later visit pushes one argument, and
          // the visit after the last argument emits the call.
          f.item = e->arguments ? e->arguments->head : nullptr;
          f.state = 1;
        }
        if (f.item) {
          child = static_cast<ws_expr*>(f.item->data);
          f.item = f.item->next;
        } else {
          Call(c, e);
          done = true;
        }
        break;
      case WS_EXPR_SYMBOL: {
        const ws_var_entry* v = KnownVariable(c, e);
        if (v) Var(c, line, WS_ASM_P_LOAD_VAR, v->vindex);
        done = true;
        break;
      }
      case WS_EXPR_CONST_INVALID:
        Op(c, line, WS_ASM_CONST_INVALID);
        done = true;
        break;
      case WS_EXPR_CONST_TRUE:
        Op(c, line, WS_ASM_CONST_TRUE);
        done = true;
        break;
      case WS_EXPR_CONST_FALSE:
        Op(c, line, WS_ASM_CONST_FALSE);
        done = true;
        break;
      case WS_EXPR_CONST_INTEGER:
        IntegerConstant(c, e);
        done = true;
        break;
      case WS_EXPR_CONST_FLOAT: {
        uint16_t index = 0;
        const int r = ws_bc_intern_float(c->bc, &index, e->fval);
        LoadConst(c, line, r, index);
        done = true;
        break;
      }
      case WS_EXPR_CONST_STRING:
        // The empty string has its own opcode and takes no pool slot.
        if (e->string_len == 0) {
          Op(c, line, WS_ASM_CONST_ES);
        } else {
          uint16_t index = 0;
          const int r = ws_bc_intern_string(c->bc, &index, e->string, e->string_len);
          LoadConst(c, line, r, index);
        }
        done = true;
        break;
      // Unknown node types emit nothing.
      default:
        done = true;
        break;
    }
    if (done) {
      stack.Pop();
    } else if (child && !stack.Push(ExprFrame{child, 0, nullptr, nullptr, nullptr, nullptr})) {
      ws_report_out_of_memory(c);
      return;
    }
  }
}

// Statements nest through frames here, while every expression inside them is linearized by a
// separate ws_expr_linearize call with its own stack.
void ws_stmt_linearize(ws_compiler* c, ws_stmt* root) {
  Stack<StmtFrame> stack;
  if (!stack.Push(StmtFrame{root, 0, nullptr, nullptr, nullptr, nullptr})) {
    ws_report_out_of_memory(c);
    return;
  }
  while (!stack.Empty()) {
    StmtFrame& f = stack.Top();
    ws_stmt* s = f.s;
    ws_stmt* child = nullptr;
    bool done = false;
    if (s == nullptr) {
      stack.Pop();
      continue;
    }
    const unsigned line = s->first_line;
    switch (s->type) {
      case WS_STMT_BLOCK:
        if (f.state == 0) {
          f.item = s->list ? s->list->head : nullptr;
          f.state = 1;
        }
        // A block pushes one statement per pass, in list order.
        if (f.item) {
          child = static_cast<ws_stmt*>(f.item->data);
          f.item = f.item->next;
        } else {
          done = true;
        }
        break;
      case WS_STMT_VARIABLE:
        VariableStatement(c, s);
        done = true;
        break;
      case WS_STMT_EMPTY:
        done = true;
        break;
      case WS_STMT_EXPR:
        ws_expr_linearize(c, s->expr);
        // An expression statement's value is dropped so the operand stack stays balanced.
        Op(c, line, WS_ASM_POP);
        done = true;
        break;
      case WS_STMT_IF:
        // Layout: condition, P_TJUMP else, then-branch, P_JUMP end, else label, else-branch, end
        // label. A null else-branch just leaves the two labels adjacent.
        if (f.state == 0) {
          f.label1 = ws_asm_label(c, line);  // else
          f.label2 = ws_asm_label(c, line);  // end
          ws_expr_linearize(c, s->expr);
          Jump(c, line, WS_ASM_P_TJUMP, f.label1);
          f.state = 1;
          child = s->s1;
        } else if (f.state == 1) {
          Jump(c, line, WS_ASM_P_JUMP, f.label2);
          Append(c, f.label1);
          f.state = 2;
          child = s->s2;
        } else {
          Append(c, f.label2);
          done = true;
        }
        break;
      case WS_STMT_FOR:
        // Layout: initializer, top, condition, P_TJUMP break, body, continue label, increment,
        // P_JUMP top, break label. A continue therefore runs the increment, and without a
        // condition only break leaves the loop.
        if (f.state == 0) {
          f.label1 = ws_asm_label(c, line);  // top
          f.label2 = ws_asm_label(c, line);  // continue
          f.label3 = ws_asm_label(c, line);  // break
          if (!PushLoop(c, f.label2, f.label3)) return;
          // A declaration list takes precedence over an init expression, and the init expression's
          // value is popped.
          if (s->list) {
            VariableStatement(c, s);
          } else if (s->init) {
            ws_expr_linearize(c, s->init);
            Op(c, line, WS_ASM_POP);
          }
          Append(c, f.label1);
          if (s->expr) {
            ws_expr_linearize(c, s->expr);
            Jump(c, line, WS_ASM_P_TJUMP, f.label3);
          }
          f.state = 1;
          child = s->s1;
        } else {
          Append(c, f.label2);
          if (s->incr) {
            ws_expr_linearize(c, s->incr);
            Op(c, line, WS_ASM_POP);
          }
          Jump(c, line, WS_ASM_P_JUMP, f.label1);
          Append(c, f.label3);
          // The loop context is popped once the break label is placed, so a break after this loop
          // targets the enclosing loop.
          PopLoop(c);
          done = true;
        }
        break;
      case WS_STMT_WHILE:
        if (f.state == 0) {
          f.label1 = ws_asm_label(c, line);  // top
          f.label2 = ws_asm_label(c, line);  // break
          // The top label doubles as the continue target, so continue re-evaluates the condition.
          if (!PushLoop(c, f.label1, f.label2)) return;
          Append(c, f.label1);
          ws_expr_linearize(c, s->expr);
          Jump(c, line, WS_ASM_P_TJUMP, f.label2);
          f.state = 1;
          child = s->s1;
        } else {
          Jump(c, line, WS_ASM_P_JUMP, f.label1);
          Append(c, f.label2);
          PopLoop(c);
          done = true;
        }
        break;
      case WS_STMT_CONTINUE:
        // continue and break always target the innermost open loop.
        if (c->loops) Jump(c, line, WS_ASM_P_JUMP, c->loops->continue_label);
        else ws_report_error(c, line, "continue statement not within a loop");
        done = true;
        break;
      case WS_STMT_BREAK:
        if (c->loops) Jump(c, line, WS_ASM_P_JUMP, c->loops->break_label);
        else ws_report_error(c, line, "break statement not within a loop");
        done = true;
        break;
      case WS_STMT_RETURN:
        if (s->expr) {
          ws_expr_linearize(c, s->expr);
          Op(c, line, WS_ASM_RETURN);
        } else {
          // RETURN_ES is used when the return has no expression to evaluate.
          Op(c, line, WS_ASM_RETURN_ES);
        }
        done = true;
        break;
      default:
        done = true;
        break;
    }
    if (done) {
      stack.Pop();
    } else if (child && !stack.Push(StmtFrame{child, 0, nullptr, nullptr, nullptr, nullptr})) {
      ws_report_out_of_memory(c);
      return;
    }
  }
}
