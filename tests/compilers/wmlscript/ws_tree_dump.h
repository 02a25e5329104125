// Text dump of the syntax trees that the parser builds, for the tests: one
// line per statement (with its first line after "@"), expressions as nested
// prefix forms such as (sub (sub a b) c).
#pragma once
#include <cstdio>
#include <string>

#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_lexer.h"
#include "gateway/compilers/wmlscript/ws_opcodes.h"
#include "gateway/compilers/wmlscript/ws_tree.h"

namespace wstest {

inline const char* OpName(int op) {
  switch (op) {
    case WS_ASM_ADD: return "add";
    case WS_ASM_SUB: return "sub";
    case WS_ASM_MUL: return "mul";
    case WS_ASM_DIV: return "div";
    case WS_ASM_IDIV: return "idiv";
    case WS_ASM_REM: return "rem";
    case WS_ASM_B_AND: return "b_and";
    case WS_ASM_B_OR: return "b_or";
    case WS_ASM_B_XOR: return "b_xor";
    case WS_ASM_B_NOT: return "b_not";
    case WS_ASM_B_LSHIFT: return "b_lshift";
    case WS_ASM_B_RSSHIFT: return "b_rsshift";
    case WS_ASM_B_RSZSHIFT: return "b_rszshift";
    case WS_ASM_EQ: return "eq";
    case WS_ASM_NE: return "ne";
    case WS_ASM_LT: return "lt";
    case WS_ASM_LE: return "le";
    case WS_ASM_GT: return "gt";
    case WS_ASM_GE: return "ge";
    case WS_ASM_NOT: return "not";
    case WS_ASM_UMINUS: return "uminus";
    case WS_ASM_TYPEOF: return "typeof";
    case WS_ASM_ISVALID: return "isvalid";
    case WS_ASM_SCAND: return "scand";
    case WS_ASM_SCOR: return "scor";
    case '=': return "=";
    case WS_TOK_MULA: return "*=";
    case WS_TOK_DIVA: return "/=";
    case WS_TOK_REMA: return "%=";
    case WS_TOK_ADDA: return "+=";
    case WS_TOK_SUBA: return "-=";
    case WS_TOK_LSHIFTA: return "<<=";
    case WS_TOK_RSSHIFTA: return ">>=";
    case WS_TOK_RSZSHIFTA: return ">>>=";
    case WS_TOK_ANDA: return "&=";
    case WS_TOK_XORA: return "^=";
    case WS_TOK_ORA: return "|=";
    case WS_TOK_IDIVA: return "div=";
    default: return "?";
  }
}

inline std::string Dump(const ws_expr* e);

inline std::string DumpList(const ws_list* list) {
  std::string s;
  for (const ws_list_item* i = list ? list->head : nullptr; i; i = i->next) {
    if (!s.empty()) s += ", ";
    s += Dump(static_cast<const ws_expr*>(i->data));
  }
  return s;
}

inline std::string Dump(const ws_expr* e) {
  if (e == nullptr) return "<null>";
  switch (e->type) {
    case WS_EXPR_COMMA: return "(, " + Dump(e->left) + " " + Dump(e->right) + ")";
    case WS_EXPR_ASSIGN: return std::string("(") + OpName(e->op) + " " + e->name + " " + Dump(e->left) + ")";
    case WS_EXPR_CONDITIONAL: return "(? " + Dump(e->left) + " " + Dump(e->right) + " " + Dump(e->third) + ")";
    case WS_EXPR_LOGICAL:
    case WS_EXPR_BINARY: return std::string("(") + OpName(e->op) + " " + Dump(e->left) + " " + Dump(e->right) + ")";
    case WS_EXPR_UNARY: return std::string("(") + OpName(e->op) + " " + Dump(e->left) + ")";
    case WS_EXPR_PREFIX: return std::string("(") + (e->op == '+' ? "++" : "--") + e->name + ")";
    case WS_EXPR_POSTFIX: return std::string("(") + e->name + (e->op == '+' ? "++" : "--") + ")";
    case WS_EXPR_CALL: {
      std::string callee = e->name;
      if (e->op == WS_CALL_EXTERN) callee = std::string(e->base) + "#" + callee;
      if (e->op == WS_CALL_LIBRARY) callee = std::string(e->base) + "." + callee;
      return callee + "(" + DumpList(e->arguments) + ")";
    }
    case WS_EXPR_SYMBOL: return e->name;
    case WS_EXPR_CONST_INVALID: return "invalid";
    case WS_EXPR_CONST_TRUE: return "true";
    case WS_EXPR_CONST_FALSE: return "false";
    case WS_EXPR_CONST_INTEGER: return (e->sign < 0 ? "-" : "") + std::to_string(e->integer);
    case WS_EXPR_CONST_FLOAT: {
      char text[64];
      std::snprintf(text, sizeof text, "%gf", e->fval);
      return text;
    }
    case WS_EXPR_CONST_STRING: return "\"" + std::string(reinterpret_cast<const char*>(e->string), e->string_len) + "\"";
    default: return "?";
  }
}

inline std::string DumpDecls(const ws_list* list) {
  std::string s;
  for (const ws_list_item* i = list ? list->head : nullptr; i; i = i->next) {
    const auto* d = static_cast<const ws_var_decl*>(i->data);
    if (!s.empty()) s += ", ";
    s += d ? std::string(d->name) + (d->expr ? " = " + Dump(d->expr) : "") : "<null>";
  }
  return s;
}

inline void DumpStmt(const ws_stmt* s, int depth, std::string& out) {
  const std::string pad(static_cast<size_t>(depth) * 2, ' ');
  if (s == nullptr) {
    out += pad + "<null>\n";
    return;
  }
  const std::string at = " @" + std::to_string(s->first_line) + "\n";
  switch (s->type) {
    case WS_STMT_BLOCK:
      out += pad + "{" + at;
      for (const ws_list_item* i = s->list ? s->list->head : nullptr; i; i = i->next)
        DumpStmt(static_cast<const ws_stmt*>(i->data), depth + 1, out);
      out += pad + "}\n";
      break;
    case WS_STMT_VARIABLE: out += pad + "var " + DumpDecls(s->list) + ";" + at; break;
    case WS_STMT_EMPTY: out += pad + ";" + at; break;
    case WS_STMT_EXPR: out += pad + Dump(s->expr) + ";" + at; break;
    case WS_STMT_IF:
      out += pad + "if " + Dump(s->expr) + at;
      DumpStmt(s->s1, depth + 1, out);
      if (s->s2) {
        out += pad + "else\n";
        DumpStmt(s->s2, depth + 1, out);
      }
      break;
    case WS_STMT_FOR:
      out += pad + "for (" + (s->list ? "var " + DumpDecls(s->list) : s->init ? Dump(s->init) : "") + "; " +
             (s->expr ? Dump(s->expr) : "") + "; " + (s->incr ? Dump(s->incr) : "") + ")" + at;
      DumpStmt(s->s1, depth + 1, out);
      break;
    case WS_STMT_WHILE:
      out += pad + "while " + Dump(s->expr) + at;
      DumpStmt(s->s1, depth + 1, out);
      break;
    case WS_STMT_CONTINUE: out += pad + "continue;" + at; break;
    case WS_STMT_BREAK: out += pad + "break;" + at; break;
    case WS_STMT_RETURN: out += pad + "return" + (s->expr ? " " + Dump(s->expr) : "") + ";" + at; break;
    default: out += pad + "?\n";
  }
}

// Every function of the compilation: its head line, then its body.
inline std::string DumpFunctions(const ws_compiler* c) {
  std::string out;
  for (size_t k = 0; k < c->num_functions; ++k) {
    const ws_func_entry& f = c->functions[k];
    out += std::string(f.externp ? "extern " : "") + f.name + "(";
    bool first = true;
    for (const ws_list_item* i = f.params ? f.params->head : nullptr; i; i = i->next) {
      out += std::string(first ? "" : ", ") + static_cast<const ws_formal_parm*>(i->data)->name;
      first = false;
    }
    out += ") @" + std::to_string(f.line) + "\n";
    for (const ws_list_item* i = f.block ? f.block->head : nullptr; i; i = i->next)
      DumpStmt(static_cast<const ws_stmt*>(i->data), 1, out);
  }
  return out;
}

}  // namespace wstest
