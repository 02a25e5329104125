/* Grammar of a WMLScript compilation unit. bison generates from it a pure,
 * reentrant LALR(1) parser whose three stacks start at 200 entries and double
 * up to 10,000, allocated through the compiler's memory layer (never alloca).
 * The reductions build the syntax tree and the function and pragma records
 * (ws_tree.h). Syntax errors are reported only by the four error productions;
 * the parser's own error hook does nothing. Runs on the compiling thread. */

%code top {
#include <cstdint>
#include <cstdlib>

#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_mem.h"

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
#define YYSTACK_USE_ALLOCA 0
#define YYMALLOC(size) ws_parser_stack_alloc(compiler, size)
#define YYFREE ws_free
// The semantic values and locations are plain data, so the stacks may be
// relocated by copying when they grow.
#define WS_YYSTYPE_IS_TRIVIAL 1
#define WS_YYLTYPE_IS_TRIVIAL 1

namespace {
// Parser stacks come from the compiler's memory layer; a failure is marked so
// that it is told apart from stacks exhausted at their largest size.
void* ws_parser_stack_alloc(ws_compiler* compiler, size_t size) {
  void* p = ws_malloc(size);
  if (p == nullptr) compiler->parser_alloc_failed = true;
  return p;
}
}  // namespace
}

%code requires {
#include "gateway/compilers/wmlscript/ws_tree.h"

// A location: the line on which a symbol's last token begins (the other
// fields only keep the parser's own defaults well-formed).
struct ws_yyltype {
  unsigned first_line;
  unsigned first_column;
  unsigned last_line;
  unsigned last_column;
  operator unsigned() const { return first_line; }
};
}

%code {
#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_lexer.h"
#include "gateway/compilers/wmlscript/ws_opcodes.h"

// A location is the line on which a symbol's last token begins; the error
// token so takes the line of the token at which the error was found.
#define YYLLOC_DEFAULT(Current, Rhs, N) ((Current) = (N) ? YYRHSLOC(Rhs, N) : YYRHSLOC(Rhs, 0))

namespace {
int ws_yylex(WS_YYSTYPE* value, ws_yyltype* location, ws_compiler* compiler);
void ws_yyerror(ws_yyltype*, ws_compiler*, const char*) {}
}  // namespace
}

%define api.pure full
%define api.prefix {ws_yy}
%define api.location.type {ws_yyltype}
%locations
%parse-param {ws_compiler* compiler}
%lex-param {ws_compiler* compiler}
/* The dangling else (shift: the else belongs to the nearest if). */
%expect 1

%union {
  uint32_t integer;
  double vfloat;
  ws_utf8_string* string;
  char* identifier;
  ws_list* list;
  ws_stmt* stmt;
  ws_expr* expr;
  ws_var_decl* vardecl;
  ws_meta_body* meta;
  int op;
  bool boolean;
}

%token tINVALID 258 tTRUE 259 tFALSE 260
%token <integer> tINTEGER 261
%token <vfloat> tFLOAT 262
%token <string> tSTRING 263
%token <identifier> tIDENTIFIER 264
%token tACCESS 265 tAGENT 266 tBREAK 267 tCONTINUE 268 tIDIV 269 tIDIVA 270 tDOMAIN 271
%token tELSE 272 tEQUIV 273 tEXTERN 274 tFOR 275 tFUNCTION 276 tHTTP 277 tIF 278 tISVALID 279
%token tMETA 280 tNAME 281 tPATH 282 tRETURN 283 tTYPEOF 284 tURL 285 tUSE 286 tUSER 287
%token tVAR 288 tWHILE 289
%token tCASE 290 tCATCH 291 tCLASS 292 tCONST 293 tDEBUGGER 294 tDEFAULT 295 tDELETE 296 tDO 297
%token tENUM 298 tEXPORT 299 tEXTENDS 300 tFINALLY 301 tHEADER 302 tIMPORT 303 tIN 304 tLIB 305
%token tNEW 306 tNULL 307 tPRIVATE 308 tPUBLIC 309 tSIZEOF 310 tSTRUCT 311 tSUPER 312
%token tSWITCH 313 tTHIS 314 tTHROW 315 tTRY 316 tVOID 317 tWITH 318
%token tEQ 319 tNE 320 tLE 321 tGE 322 tAND 323 tOR 324 tPLUSPLUS 325 tMINUSMINUS 326
%token tLSHIFT 327 tRSSHIFT 328 tRSZSHIFT 329 tADDA 330 tSUBA 331 tMULA 332 tDIVA 333
%token tREMA 334 tANDA 335 tORA 336 tXORA 337 tLSHIFTA 338 tRSSHIFTA 339 tRSZSHIFTA 340

%type <boolean> ExternOpt
%type <list> FormalParameterListOpt FormalParameterList Block StatementListOpt StatementList
%type <list> VariableDeclarationList Arguments ArgumentList
%type <stmt> Statement VariableStatement IfStatement IterationStatement ReturnStatement
%type <vardecl> VariableDeclaration
%type <expr> VariableInitializerOpt ExpressionOpt Expression AssignmentExpression
%type <expr> ConditionalExpression LogicalOrExpression LogicalAndExpression BitwiseOrExpression
%type <expr> BitwiseXOrExpression BitwiseAndExpression EqualityExpression RelationalExpression
%type <expr> ShiftExpression AdditiveExpression MultiplicativeExpression UnaryExpression
%type <expr> PostfixExpression CallExpression PrimaryExpression
%type <meta> MetaBody
%type <op> AssignmentOperator

%%

CompilationUnit
  : Pragmas FunctionDeclarations
  | FunctionDeclarations
  | error { ws_report_syntax_error(compiler, @1); }
  ;

Pragmas
  : Pragma
  | Pragmas Pragma
  ;

Pragma
  : tUSE PragmaDeclaration ';'
  | error { ws_report_syntax_error(compiler, @1); }
  ;

PragmaDeclaration
  : tURL tIDENTIFIER tSTRING { ws_pragma_use(compiler, @1, $2, $3); }
  | tACCESS AccessSpecifier
  | tMETA MetaSpecifier
  ;

AccessSpecifier
  : tDOMAIN tSTRING { ws_pragma_access(compiler, @1, $2, nullptr); }
  | tPATH tSTRING { ws_pragma_access(compiler, @1, nullptr, $2); }
  | tDOMAIN tSTRING tPATH tSTRING { ws_pragma_access(compiler, @1, $2, $4); }
  ;

MetaSpecifier
  : tNAME MetaBody { ws_pragma_meta_name(compiler, $2); }
  | tHTTP tEQUIV MetaBody { ws_pragma_meta_http_equiv(compiler, $3); }
  | tUSER tAGENT MetaBody { ws_pragma_user_agent(compiler, @1, $3); }
  ;

MetaBody
  : tSTRING tSTRING { $$ = ws_pragma_meta_body(compiler, $1, $2, nullptr); }
  | tSTRING tSTRING tSTRING { $$ = ws_pragma_meta_body(compiler, $1, $2, $3); }
  ;

FunctionDeclarations
  : FunctionDeclaration
  | FunctionDeclarations FunctionDeclaration
  ;

FunctionDeclaration
  : ExternOpt tFUNCTION tIDENTIFIER '(' FormalParameterListOpt ')' Block SemicolonOpt
      { ws_function_add(compiler, $1, $3, @3, $5, $7); }
  ;

ExternOpt
  : %empty { $$ = false; }
  | tEXTERN { $$ = true; }
  ;

SemicolonOpt
  : %empty
  | ';'
  ;

FormalParameterListOpt
  : %empty { $$ = ws_list_new(compiler); }
  | FormalParameterList
  ;

FormalParameterList
  : tIDENTIFIER
      {
        $$ = ws_list_new(compiler);
        ws_list_append(compiler, $$, ws_formal_parameter(compiler, @1, $1));
      }
  | FormalParameterList ',' tIDENTIFIER
      {
        $$ = $1;
        ws_list_append(compiler, $$, ws_formal_parameter(compiler, @3, $3));
      }
  ;

Block
  : '{' StatementListOpt '}'
      {
        $$ = $2;
        if ($$) {
          $$->first_line = @1;
          $$->last_line = @3;
        }
      }
  | error { ws_report_syntax_error(compiler, @1); $$ = nullptr; }
  ;

StatementListOpt
  : %empty { $$ = ws_list_new(compiler); }
  | StatementList
  ;

StatementList
  : Statement
      {
        $$ = ws_list_new(compiler);
        ws_list_append(compiler, $$, $1);
      }
  | StatementList Statement
      {
        $$ = $1;
        ws_list_append(compiler, $$, $2);
      }
  ;

Statement
  : Block
      {
        $$ = $1 ? ws_stmt_new(compiler, WS_STMT_BLOCK, $1->first_line, $1->last_line) : nullptr;
        if ($$) $$->list = $1;
      }
  | VariableStatement
  | ';' { $$ = ws_stmt_new(compiler, WS_STMT_EMPTY, @1, @1); }
  | Expression ';'
      {
        const unsigned line = $1 ? $1->line : @2;
        $$ = ws_stmt_new(compiler, WS_STMT_EXPR, line, @2);
        if ($$) $$->expr = $1;
      }
  | IfStatement
  | IterationStatement
  | tCONTINUE ';' { $$ = ws_stmt_new(compiler, WS_STMT_CONTINUE, @1, @2); }
  | tBREAK ';' { $$ = ws_stmt_new(compiler, WS_STMT_BREAK, @1, @2); }
  | ReturnStatement
  ;

VariableStatement
  : tVAR VariableDeclarationList ';'
      {
        $$ = ws_stmt_new(compiler, WS_STMT_VARIABLE, @1, @3);
        if ($$) $$->list = $2;
      }
  | tVAR error { ws_report_syntax_error(compiler, @2); $$ = nullptr; }
  ;

VariableDeclarationList
  : VariableDeclaration
      {
        $$ = ws_list_new(compiler);
        ws_list_append(compiler, $$, $1);
      }
  | VariableDeclarationList ',' VariableDeclaration
      {
        $$ = $1;
        ws_list_append(compiler, $$, $3);
      }
  ;

VariableDeclaration
  : tIDENTIFIER VariableInitializerOpt { $$ = ws_variable_declaration(compiler, $1, $2); }
  ;

VariableInitializerOpt
  : %empty { $$ = nullptr; }
  | '=' ConditionalExpression { $$ = $2; }
  ;

IfStatement
  : tIF '(' Expression ')' Statement tELSE Statement
      {
        $$ = ws_stmt_new(compiler, WS_STMT_IF, @1, @7);
        if ($$) {
          $$->expr = $3;
          $$->s1 = $5;
          $$->s2 = $7;
        }
      }
  | tIF '(' Expression ')' Statement
      {
        $$ = ws_stmt_new(compiler, WS_STMT_IF, @1, @5);
        if ($$) {
          $$->expr = $3;
          $$->s1 = $5;
        }
      }
  ;

IterationStatement
  : tWHILE '(' Expression ')' Statement
      {
        $$ = ws_stmt_new(compiler, WS_STMT_WHILE, @1, @5);
        if ($$) {
          $$->expr = $3;
          $$->s1 = $5;
        }
      }
  | tFOR '(' ExpressionOpt ';' ExpressionOpt ';' ExpressionOpt ')' Statement
      {
        $$ = ws_stmt_new(compiler, WS_STMT_FOR, @1, @9);
        if ($$) {
          $$->init = $3;
          $$->expr = $5;
          $$->incr = $7;
          $$->s1 = $9;
        }
      }
  | tFOR '(' tVAR VariableDeclarationList ';' ExpressionOpt ';' ExpressionOpt ')' Statement
      {
        $$ = ws_stmt_new(compiler, WS_STMT_FOR, @1, @10);
        if ($$) {
          $$->list = $4;
          $$->expr = $6;
          $$->incr = $8;
          $$->s1 = $10;
        }
      }
  ;

ReturnStatement
  : tRETURN ExpressionOpt ';'
      {
        $$ = ws_stmt_new(compiler, WS_STMT_RETURN, @1, @3);
        if ($$) $$->expr = $2;
      }
  ;

ExpressionOpt
  : %empty { $$ = nullptr; }
  | Expression
  ;

Expression
  : AssignmentExpression
  | Expression ',' AssignmentExpression { $$ = ws_expr_comma(compiler, @2, $1, $3); }
  ;

AssignmentExpression
  : ConditionalExpression
  | tIDENTIFIER AssignmentOperator AssignmentExpression { $$ = ws_expr_assign(compiler, @1, $1, $2, $3); }
  ;

AssignmentOperator
  : '=' { $$ = '='; }
  | tMULA { $$ = tMULA; }
  | tDIVA { $$ = tDIVA; }
  | tREMA { $$ = tREMA; }
  | tADDA { $$ = tADDA; }
  | tSUBA { $$ = tSUBA; }
  | tLSHIFTA { $$ = tLSHIFTA; }
  | tRSSHIFTA { $$ = tRSSHIFTA; }
  | tRSZSHIFTA { $$ = tRSZSHIFTA; }
  | tANDA { $$ = tANDA; }
  | tXORA { $$ = tXORA; }
  | tORA { $$ = tORA; }
  | tIDIVA { $$ = tIDIVA; }
  ;

ConditionalExpression
  : LogicalOrExpression
  | LogicalOrExpression '?' AssignmentExpression ':' AssignmentExpression
      { $$ = ws_expr_conditional(compiler, @2, $1, $3, $5); }
  ;

LogicalOrExpression
  : LogicalAndExpression
  | LogicalOrExpression tOR LogicalAndExpression { $$ = ws_expr_logical(compiler, @2, WS_ASM_SCOR, $1, $3); }
  ;

LogicalAndExpression
  : BitwiseOrExpression
  | LogicalAndExpression tAND BitwiseOrExpression { $$ = ws_expr_logical(compiler, @2, WS_ASM_SCAND, $1, $3); }
  ;

BitwiseOrExpression
  : BitwiseXOrExpression
  | BitwiseOrExpression '|' BitwiseXOrExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_B_OR, $1, $3); }
  ;

BitwiseXOrExpression
  : BitwiseAndExpression
  | BitwiseXOrExpression '^' BitwiseAndExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_B_XOR, $1, $3); }
  ;

BitwiseAndExpression
  : EqualityExpression
  | BitwiseAndExpression '&' EqualityExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_B_AND, $1, $3); }
  ;

EqualityExpression
  : RelationalExpression
  | EqualityExpression tEQ RelationalExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_EQ, $1, $3); }
  | EqualityExpression tNE RelationalExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_NE, $1, $3); }
  ;

RelationalExpression
  : ShiftExpression
  | RelationalExpression '<' ShiftExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_LT, $1, $3); }
  | RelationalExpression '>' ShiftExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_GT, $1, $3); }
  | RelationalExpression tLE ShiftExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_LE, $1, $3); }
  | RelationalExpression tGE ShiftExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_GE, $1, $3); }
  ;

ShiftExpression
  : AdditiveExpression
  | ShiftExpression tLSHIFT AdditiveExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_B_LSHIFT, $1, $3); }
  | ShiftExpression tRSSHIFT AdditiveExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_B_RSSHIFT, $1, $3); }
  | ShiftExpression tRSZSHIFT AdditiveExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_B_RSZSHIFT, $1, $3); }
  ;

AdditiveExpression
  : MultiplicativeExpression
  | AdditiveExpression '+' MultiplicativeExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_ADD, $1, $3); }
  | AdditiveExpression '-' MultiplicativeExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_SUB, $1, $3); }
  ;

MultiplicativeExpression
  : UnaryExpression
  | MultiplicativeExpression '*' UnaryExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_MUL, $1, $3); }
  | MultiplicativeExpression '/' UnaryExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_DIV, $1, $3); }
  | MultiplicativeExpression tIDIV UnaryExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_IDIV, $1, $3); }
  | MultiplicativeExpression '%' UnaryExpression { $$ = ws_expr_binary(compiler, @2, WS_ASM_REM, $1, $3); }
  ;

UnaryExpression
  : PostfixExpression
  | tTYPEOF UnaryExpression { $$ = ws_expr_unary(compiler, @1, WS_ASM_TYPEOF, $2); }
  | tISVALID UnaryExpression { $$ = ws_expr_unary(compiler, @1, WS_ASM_ISVALID, $2); }
  | tPLUSPLUS tIDENTIFIER { $$ = ws_expr_prefix(compiler, @2, '+', $2); }
  | tMINUSMINUS tIDENTIFIER { $$ = ws_expr_prefix(compiler, @2, '-', $2); }
  | '+' UnaryExpression { $$ = ws_expr_unary_plus(compiler, @1, $2); }
  | '-' UnaryExpression { $$ = ws_expr_unary_minus(compiler, @1, $2); }
  | '~' UnaryExpression { $$ = ws_expr_unary(compiler, @1, WS_ASM_B_NOT, $2); }
  | '!' UnaryExpression { $$ = ws_expr_unary(compiler, @1, WS_ASM_NOT, $2); }
  ;

PostfixExpression
  : CallExpression
  | tIDENTIFIER tPLUSPLUS { $$ = ws_expr_postfix(compiler, @1, '+', $1); }
  | tIDENTIFIER tMINUSMINUS { $$ = ws_expr_postfix(compiler, @1, '-', $1); }
  ;

CallExpression
  : PrimaryExpression
  | tIDENTIFIER Arguments { $$ = ws_expr_call(compiler, @1, WS_CALL_LOCAL, nullptr, $1, $2); }
  | tIDENTIFIER '#' tIDENTIFIER Arguments { $$ = ws_expr_call(compiler, @1, WS_CALL_EXTERN, $1, $3, $4); }
  | tIDENTIFIER '.' tIDENTIFIER Arguments { $$ = ws_expr_call(compiler, @1, WS_CALL_LIBRARY, $1, $3, $4); }
  ;

PrimaryExpression
  : tIDENTIFIER { $$ = ws_expr_symbol(compiler, @1, $1); }
  | tINVALID { $$ = ws_expr_const(compiler, @1, WS_EXPR_CONST_INVALID); }
  | tTRUE { $$ = ws_expr_const(compiler, @1, WS_EXPR_CONST_TRUE); }
  | tFALSE { $$ = ws_expr_const(compiler, @1, WS_EXPR_CONST_FALSE); }
  | tINTEGER { $$ = ws_expr_integer(compiler, @1, $1); }
  | tFLOAT { $$ = ws_expr_float(compiler, @1, $1); }
  | tSTRING { $$ = ws_expr_string(compiler, @1, $1); }
  | '(' Expression ')' { $$ = $2; }
  ;

Arguments
  : '(' ')' { $$ = ws_list_new(compiler); }
  | '(' ArgumentList ')' { $$ = $2; }
  ;

ArgumentList
  : AssignmentExpression
      {
        $$ = ws_list_new(compiler);
        ws_list_append(compiler, $$, $1);
      }
  | ArgumentList ',' AssignmentExpression
      {
        $$ = $1;
        ws_list_append(compiler, $$, $3);
      }
  ;

%%

static_assert(int{tINVALID} == int{WS_TOK_INVALID} && int{tIDENTIFIER} == int{WS_TOK_IDENTIFIER} && int{tWHILE} == int{WS_TOK_WHILE});
static_assert(int{tIDIV} == int{WS_TOK_IDIV} && int{tIDIVA} == int{WS_TOK_IDIVA} && int{tCASE} == int{WS_TOK_CASE} && int{tWITH} == int{WS_TOK_WITH});
static_assert(int{tEQ} == int{WS_TOK_EQ} && int{tRSZSHIFTA} == int{WS_TOK_RSZSHIFTA} && int{tPLUSPLUS} == int{WS_TOK_PLUSPLUS});
static_assert(int{tMETA} == int{WS_TOK_META} && int{tUSER} == int{WS_TOK_USER} && int{tLIB} == int{WS_TOK_LIB} && int{tORA} == int{WS_TOK_ORA});

namespace {

int ws_yylex(WS_YYSTYPE* value, ws_yyltype* location, ws_compiler* compiler) {
  ws_token_value token{};
  unsigned line = compiler->linenum;
  const int kind = ws_next_token(&token, &line, compiler);
  *location = ws_yyltype{line, 0, line, 0};
  if (kind <= 0) return 0;
  switch (kind) {
    case WS_TOK_INTEGER:
      value->integer = token.integer;
      break;
    case WS_TOK_FLOAT:
      value->vfloat = token.fval;
      break;
    case WS_TOK_STRING:
      value->string = token.string;
      break;
    case WS_TOK_IDENTIFIER:
      value->identifier = token.identifier;
      break;
    default:
      break;
  }
  return kind;
}

}  // namespace

void ws_parse(ws_compiler* compiler) {
  compiler->parser_alloc_failed = false;
  const int result = ws_yyparse(compiler);
  if (result == 2) {
    // Stacks exhausted: out of memory when they could not grow, else the
    // syntax flag alone (no message).
    if (compiler->parser_alloc_failed) ws_report_out_of_memory(compiler);
    else compiler->errors |= WS_ERROR_B_SYNTAX;
  } else if (result != 0 && (compiler->errors & (WS_ERROR_B_SYNTAX | WS_ERROR_B_MEMORY)) == 0) {
    ws_report_syntax_error(compiler, 0);
  }
}
