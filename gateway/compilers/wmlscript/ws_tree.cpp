// Syntax-tree nodes, pragma handling and function records (see ws_tree.h).
// Called by the parser's reductions on the compiling thread; no lock.
#include "gateway/compilers/wmlscript/ws_tree.h"

#include <cstring>

#include "gateway/compilers/wmlscript/ws_bc.h"
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_hash.h"
#include "gateway/compilers/wmlscript/ws_lexer.h"
#include "gateway/compilers/wmlscript/ws_mem.h"
#include "gateway/compilers/wmlscript/ws_opcodes.h"

namespace {

// Zero-filled pool object, so every pointer field starts null and every counter 0 and constructors
// set only what they know. No memory is reported here and null goes back to the caller.
template <typename T>
T* PoolNew(ws_compiler* c) {
  auto* p = static_cast<T*>(ws_pool_calloc(c->pool_stree, 1, sizeof(T)));
  if (p == nullptr) ws_report_out_of_memory(c);
  return p;
}

ws_expr* NewExpr(ws_compiler* c, int type, unsigned line) {
  ws_expr* e = PoolNew<ws_expr>(c);
  if (e) {
    e->type = type;
    e->line = line;
  }
  return e;
}

// Pool copy of a lexer identifier; the lexer block is released once copied.
const char* CopyName(ws_compiler* c, char* name) {
  // A null name gives null without a report.
  if (name == nullptr) return nullptr;
  char* copy = ws_pool_strdup(c->pool_stree, name);
  if (copy == nullptr) {
    ws_report_out_of_memory(c);
    return nullptr;
  }
  // The lexer block is released only once the copy exists; when copying fails it is not released
  // here.
  ws_lexer_free_block(c, name);
  return copy;
}

// Reports a failed pool addition of the byte-code object.
void AddFailed(ws_compiler* c, unsigned line, int result, const char* what) {
  // WS_BC_FULL gives "too many <what>"; any other result, including the 0 used when a record could
  // not be allocated, is reported as no memory.
  if (result == WS_BC_FULL) ws_report_error(c, line, "too many %s", what);
  else ws_report_out_of_memory(c);
}

}  // namespace

ws_list* ws_list_new(ws_compiler* c) { return PoolNew<ws_list>(c); }

// Appends in constant time through tail; head is set only by the first append. When the item
// cannot be allocated the list stays as it was.
void ws_list_append(ws_compiler* c, ws_list* list, void* data) {
  if (list == nullptr) return;
  ws_list_item* item = PoolNew<ws_list_item>(c);
  if (item == nullptr) return;
  item->data = data;
  if (list->tail) list->tail->next = item;
  else list->head = item;
  list->tail = item;
  list->num_items++;
}

ws_expr* ws_expr_comma(ws_compiler* c, unsigned line, ws_expr* left, ws_expr* right) {
  ws_expr* e = NewExpr(c, WS_EXPR_COMMA, line);
  if (e) {
    e->left = left;
    e->right = right;
  }
  return e;
}

ws_expr* ws_expr_assign(ws_compiler* c, unsigned line, char* name, int op, ws_expr* value) {
  ws_expr* e = NewExpr(c, WS_EXPR_ASSIGN, line);
  if (e) {
    e->name = CopyName(c, name);
    e->op = op;
    e->left = value;
  }
  return e;
}

ws_expr* ws_expr_conditional(ws_compiler* c, unsigned line, ws_expr* cond, ws_expr* then_expr, ws_expr* else_expr) {
  ws_expr* e = NewExpr(c, WS_EXPR_CONDITIONAL, line);
  if (e) {
    e->left = cond;
    e->right = then_expr;
    e->third = else_expr;
  }
  return e;
}

ws_expr* ws_expr_logical(ws_compiler* c, unsigned line, int instruction, ws_expr* left, ws_expr* right) {
  ws_expr* e = NewExpr(c, WS_EXPR_LOGICAL, line);
  if (e) {
    e->op = instruction;
    e->left = left;
    e->right = right;
  }
  return e;
}

ws_expr* ws_expr_binary(ws_compiler* c, unsigned line, int instruction, ws_expr* left, ws_expr* right) {
  ws_expr* e = NewExpr(c, WS_EXPR_BINARY, line);
  if (e) {
    e->op = instruction;
    e->left = left;
    e->right = right;
  }
  return e;
}

ws_expr* ws_expr_unary(ws_compiler* c, unsigned line, int instruction, ws_expr* operand) {
  ws_expr* e = NewExpr(c, WS_EXPR_UNARY, line);
  if (e) {
    e->op = instruction;
    e->left = operand;
  }
  return e;
}

// Unary plus is built as operand - 0 with the SUB instruction.
ws_expr* ws_expr_unary_plus(ws_compiler* c, unsigned line, ws_expr* operand) {
  return ws_expr_binary(c, line, WS_ASM_SUB, operand, ws_expr_integer(c, line, 0));
}

// An integer literal is folded by flipping its sign in place, with no new node: -5 becomes sign
// -1, magnitude 5, and negating it again gives +1. Any other operand gets a UMINUS node.
ws_expr* ws_expr_unary_minus(ws_compiler* c, unsigned line, ws_expr* operand) {
  if (operand && operand->type == WS_EXPR_CONST_INTEGER) {
    operand->sign = -operand->sign;
    return operand;
  }
  return ws_expr_unary(c, line, WS_ASM_UMINUS, operand);
}

ws_expr* ws_expr_prefix(ws_compiler* c, unsigned line, int op, char* name) {
  ws_expr* e = NewExpr(c, WS_EXPR_PREFIX, line);
  if (e) {
    e->op = op;
    e->name = CopyName(c, name);
  }
  return e;
}

ws_expr* ws_expr_postfix(ws_compiler* c, unsigned line, int op, char* name) {
  ws_expr* e = NewExpr(c, WS_EXPR_POSTFIX, line);
  if (e) {
    e->op = op;
    e->name = CopyName(c, name);
  }
  return e;
}

// For a local call the name's function record is fetched or created and its usage count raised
// before the name is copied, so calls that come before the definition are counted too.
ws_expr* ws_expr_call(ws_compiler* c, unsigned line, int call_type, char* base, char* name, ws_list* arguments) {
  if (call_type == WS_CALL_LOCAL && name) {
    ws_func_ref* ref = ws_function_ref(c, name);
    if (ref) ref->usage_count++;
  }
  ws_expr* e = NewExpr(c, WS_EXPR_CALL, line);
  if (e) {
    e->op = call_type;
    e->base = CopyName(c, base);
    e->name = CopyName(c, name);
    e->arguments = arguments;
  }
  return e;
}

ws_expr* ws_expr_symbol(ws_compiler* c, unsigned line, char* name) {
  ws_expr* e = NewExpr(c, WS_EXPR_SYMBOL, line);
  if (e) e->name = CopyName(c, name);
  return e;
}

ws_expr* ws_expr_const(ws_compiler* c, unsigned line, int type) { return NewExpr(c, type, line); }

ws_expr* ws_expr_integer(ws_compiler* c, unsigned line, uint32_t magnitude) {
  ws_expr* e = NewExpr(c, WS_EXPR_CONST_INTEGER, line);
  if (e) {
    e->sign = 1;
    e->integer = magnitude;
  }
  return e;
}

ws_expr* ws_expr_float(ws_compiler* c, unsigned line, double value) {
  ws_expr* e = NewExpr(c, WS_EXPR_CONST_FLOAT, line);
  if (e) e->fval = value;
  return e;
}

// A null string gives a node without data. The pool copy holds len bytes and a NUL, and the lexer
// string is released only after it succeeds; on no memory null is returned and the node stays
// unused in the pool.
ws_expr* ws_expr_string(ws_compiler* c, unsigned line, ws_utf8_string* string) {
  ws_expr* e = NewExpr(c, WS_EXPR_CONST_STRING, line);
  if (e == nullptr || string == nullptr) return e;
  auto* copy = static_cast<unsigned char*>(ws_pool_memdup(c->pool_stree, string->data, string->len));
  if (copy == nullptr) {
    ws_report_out_of_memory(c);
    return nullptr;
  }
  e->string = copy;
  e->string_len = string->len;
  ws_lexer_free_string(c, string);
  return e;
}

ws_stmt* ws_stmt_new(ws_compiler* c, int type, unsigned first_line, unsigned last_line) {
  ws_stmt* s = PoolNew<ws_stmt>(c);
  if (s) {
    s->type = type;
    s->first_line = first_line;
    s->last_line = last_line;
  }
  return s;
}

ws_formal_parm* ws_formal_parameter(ws_compiler* c, unsigned line, char* name) {
  ws_formal_parm* p = PoolNew<ws_formal_parm>(c);
  if (p) {
    p->line = line;
    p->name = CopyName(c, name);
  }
  return p;
}

ws_var_decl* ws_variable_declaration(ws_compiler* c, char* name, ws_expr* initialiser) {
  ws_var_decl* d = PoolNew<ws_var_decl>(c);
  if (d) {
    d->name = CopyName(c, name);
    d->expr = initialiser;
  }
  return d;
}

void ws_pragma_use(ws_compiler* c, unsigned line, char* name, ws_utf8_string* url) {
  auto* earlier = static_cast<ws_url_pragma*>(ws_hash_find(c->pragma_use_hash, name));
  if (earlier) {
    ws_report_error(c, line, "redefinition of pragma `%s'", name);
    ws_report_error(c, earlier->line, "`%s' previously defined here", name);
  } else {
    auto* pragma = static_cast<ws_url_pragma*>(ws_calloc(1, sizeof(ws_url_pragma)));
    // r stays 0 when the record could not be allocated.
    const int r = pragma ? ws_bc_intern_string(c->bc, &pragma->index, url->data, url->len) : 0;
    if (r != 1) {
      AddFailed(c, line, r, "constants");
      ws_free(pragma);
    } else {
      pragma->line = line;
      if (!ws_hash_insert(c->pragma_use_hash, name, pragma)) {
        ws_free(pragma);
        ws_report_out_of_memory(c);
      }
    }
  }
  // Name and URL are released on every path.
  ws_lexer_free_block(c, name);
  ws_lexer_free_string(c, url);
}

void ws_pragma_access(ws_compiler* c, unsigned line, ws_utf8_string* domain, ws_utf8_string* path) {
  if (domain) {
    const int r = ws_bc_access_domain(c->bc, domain->data, domain->len);
    if (r != 1) AddFailed(c, line, r, c->bc->num_pragmas >= kWsBcMaxPragmas ? "pragmas" : "constants");
  }
  if (path) {
    const int r = ws_bc_access_path(c->bc, path->data, path->len);
    if (r != 1) AddFailed(c, line, r, c->bc->num_pragmas >= kWsBcMaxPragmas ? "pragmas" : "constants");
  }
  ws_lexer_free_string(c, domain);
  ws_lexer_free_string(c, path);
}

// Keeps the three lexer strings without copying them; whichever of the three meta handlers
// receives the body releases them.
ws_meta_body* ws_pragma_meta_body(ws_compiler* c, ws_utf8_string* name, ws_utf8_string* content,
                                  ws_utf8_string* scheme) {
  ws_meta_body* body = PoolNew<ws_meta_body>(c);
  if (body) {
    body->property_name = name;
    body->content = content;
    body->scheme = scheme;
  }
  return body;
}

namespace {

void ReleaseMetaBody(ws_compiler* c, ws_meta_body* body) {
  ws_lexer_free_string(c, body->property_name);
  ws_lexer_free_string(c, body->content);
  ws_lexer_free_string(c, body->scheme);
}

}  // namespace

// The callback, when set, sees the strings only during the call, because they are released right
// after it returns.
void ws_pragma_meta_name(ws_compiler* c, ws_meta_body* body) {
  if (body == nullptr) return;
  if (c->params.meta_name_cb)
    c->params.meta_name_cb(body->property_name, body->content, body->scheme, c->params.meta_name_cb_context);
  ReleaseMetaBody(c, body);
}

void ws_pragma_meta_http_equiv(ws_compiler* c, ws_meta_body* body) {
  if (body == nullptr) return;
  if (c->params.meta_http_equiv_cb)
    c->params.meta_http_equiv_cb(body->property_name, body->content, body->scheme,
                                 c->params.meta_http_equiv_cb_context);
  ReleaseMetaBody(c, body);
}

// With a scheme the three-part property is added, otherwise the two-part one; the body is released
// whether or not adding succeeded.
void ws_pragma_user_agent(ws_compiler* c, unsigned line, ws_meta_body* body) {
  if (body == nullptr) return;
  const ws_utf8_string* n = body->property_name;
  const ws_utf8_string* v = body->content;
  const ws_utf8_string* s = body->scheme;
  const int r = s ? ws_bc_ua_property_scheme(c->bc, n->data, n->len, v->data, v->len, s->data, s->len)
                  : ws_bc_ua_property(c->bc, n->data, n->len, v->data, v->len);
  if (r != 1) AddFailed(c, line, r, c->bc->num_pragmas >= kWsBcMaxPragmas ? "pragmas" : "constants");
  ReleaseMetaBody(c, body);
}

// Returns the existing record, or inserts a zeroed one that is not yet defined and has usage 0.
// When insertion fails the new record is freed, the failure reported and null returned.
ws_func_ref* ws_function_ref(ws_compiler* c, const char* name) {
  auto* ref = static_cast<ws_func_ref*>(ws_hash_find(c->functions_hash, name));
  if (ref) return ref;
  ref = static_cast<ws_func_ref*>(ws_calloc(1, sizeof(ws_func_ref)));
  if (ref == nullptr || !ws_hash_insert(c->functions_hash, name, ref)) {
    ws_free(ref);
    ws_report_out_of_memory(c);
    return nullptr;
  }
  return ref;
}

// Checks come before any change: the function limit first, then the name length, for extern
// functions only. The array grows by doubling from 8 (8, 16, 32 and so on), and the name is copied
// to the heap before the lexer block is released.
void ws_function_add(ws_compiler* c, bool externp, char* name, unsigned line, ws_list* params, ws_list* block) {
  if (c->num_functions >= kWsBcMaxFunctions) {
    ws_report_error(c, line, "too many functions");
    return;
  }
  if (externp && std::strlen(name) > kWsBcMaxFunctionNameLength) {
    ws_report_error(c, line, "function name too long");
    return;
  }
  if (c->num_functions == c->functions_capacity) {
    const size_t capacity = c->functions_capacity ? c->functions_capacity * 2 : 8;
    auto* functions = static_cast<ws_func_entry*>(ws_realloc(c->functions, capacity * sizeof(ws_func_entry)));
    if (functions == nullptr) {
      ws_report_out_of_memory(c);
      return;
    }
    c->functions = functions;
    c->functions_capacity = capacity;
  }
  char* copy = ws_strdup(name);
  if (copy == nullptr) {
    ws_report_out_of_memory(c);
    return;
  }
  ws_lexer_free_block(c, name);

  // The array position becomes the findex, so entries keep declaration order.
  ws_func_entry& f = c->functions[c->num_functions];
  f = ws_func_entry{};
  f.findex = static_cast<uint8_t>(c->num_functions);
  f.externp = externp;
  f.name = copy;
  f.line = line;
  f.params = params;
  f.block = block;
  c->num_functions++;
  if (externp) c->num_extern_functions++;
  else c->num_local_functions++;

  ws_func_ref* ref = ws_function_ref(c, copy);
  if (ref == nullptr) return;
  // A redefinition is still stored and counted, but the ref keeps the first findex; the two errors
  // point at the new definition and at the first.
  if (ref->defined) {
    ws_report_error(c, line, "redefinition of `%s'", copy);
    ws_report_error(c, c->functions[ref->findex].line, "`%s' previously defined here", copy);
  } else {
    ref->defined = true;
    ref->findex = f.findex;
  }
}

// Frees each heap name and the array, then resets the count and capacity so the table reads as
// empty.
void ws_function_records_free(ws_compiler* c) {
  for (size_t i = 0; i < c->num_functions; ++i) ws_free(c->functions[i].name);
  ws_free(c->functions);
  c->functions = nullptr;
  c->num_functions = 0;
  c->functions_capacity = 0;
}
