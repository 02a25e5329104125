// Time the WMLScript optimiser and assembler take for one function of
// 200,000 symbolic instructions (loads, stores, calls, labels, forward and
// backward jumps spread over short and wide distances), and the time a whole
// compilation of a large source takes. Single-threaded; prints the times.
//
//   ws_assembler_bench [--instructions 200000] [--rounds 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/compilers/wmlscript/ws.h"
#include "gateway/compilers/wmlscript/ws_asm.h"
#include "gateway/compilers/wmlscript/ws_buffer.h"
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_mem.h"

namespace {

// Output callback that drops every message the compiler writes, so the printed times are the only
// output.
void Discard(const char*, size_t, void*) {}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Builds the instruction list in the compiler's current function state.
void BuildFunction(ws_compiler* c, long count) {
  // The function opens with a label so that the first backward jump has a target that lies earlier
  // in the list.
  ws_asm_ins* back = ws_asm_label(c, 1);
  ws_asm_append(c, back);
  ws_asm_ins* forward = nullptr;
  long n = 1;
  while (n < count) {
    // At steps that are multiples of 97, the pending forward label is placed, ending every
    // conditional jump that was aimed at it. Placing the label uses up a step of n.
    if (n % 97 == 0 && forward) {
      ws_asm_append(c, forward);
      forward = nullptr;
      ++n;
    }
    switch (n % 8) {
      case 0:
        // Conditional jumps reuse the pending forward label until a later step places it, so
        // several jumps of different lengths share one target.
        forward = forward ? forward : ws_asm_label(c, 1);
        ws_asm_append(c, ws_asm_branch(c, 1, WS_ASM_P_TJUMP, forward));
        break;
      case 1:
        ws_asm_append(c, ws_asm_variable(c, 1, WS_ASM_P_LOAD_VAR, static_cast<uint8_t>(n % 40)));
        break;
      case 2:
        ws_asm_append(c, ws_asm_load_const(c, 1, static_cast<uint16_t>(n % 300)));
        break;
      case 3:
        ws_asm_append(c, ws_asm_ins_new(c, 1, WS_ASM_ADD));
        break;
      case 4:
        ws_asm_append(c, ws_asm_variable(c, 1, WS_ASM_P_STORE_VAR, static_cast<uint8_t>(n % 20)));
        break;
      case 5:
        ws_asm_append(c, ws_asm_call(c, 1, static_cast<uint8_t>(n % 12)));
        break;
      case 6:
        ws_asm_append(c, ws_asm_ins_new(c, 1, WS_ASM_POP));
        break;
      default:
        // Now and then a backward jump to the current back label is emitted, and then a new label
        // is placed. For example, at n = 7 the jump goes back to the opening label. The new label
        // also uses up a step of n.
        if (n % 1000 == 7) {
          ws_asm_append(c, ws_asm_branch(c, 1, WS_ASM_P_JUMP, back));
          back = ws_asm_label(c, 1);
          ws_asm_append(c, back);
          ++n;
        }
        ws_asm_append(c, ws_asm_ins_new(c, 1, WS_ASM_CONST_1));
        break;
    }
    ++n;
  }
  // A forward label that is still pending is placed at the end, so every conditional jump has a
  // target in the list.
  if (forward) ws_asm_append(c, forward);
}

}  // namespace

int main(int argc, char** argv) {
  long instructions = 200000;
  int rounds = 5;
  // Options are read in key and value pairs. Unknown keys and a final unpaired argument are
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--instructions") == 0) instructions = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  ws_compiler_params params{};
  params.stdout_cb = Discard;
  params.stderr_cb = Discard;
  for (int round = 0; round < rounds; ++round) {
    ws_compiler* c = ws_compiler_create(&params);
    // Each round gets its own assembler pool, and the pool is destroyed at the end of that round.
    c->pool_asm = ws_pool_create(102400);
    BuildFunction(c, instructions);
    // Only the optimiser and the assembler are timed. Building the instruction list is not
    // counted.
    auto start = std::chrono::steady_clock::now();
    ws_opt_run(c);
    const double opt = Seconds(start);
    start = std::chrono::steady_clock::now();
    ws_asm_linearize(c);
    const double assemble = Seconds(start);
    std::printf("instructions %ld: optimiser %.3f s, assembler %.3f s, %zu bytes, errors %u\n", instructions, opt,
                assemble, ws_buffer_len(&c->byte_code), c->errors);
    // The byte code buffer is released before the pool and the compiler are destroyed.
    ws_buffer_uninit(&c->byte_code);
    ws_pool_destroy(c->pool_asm);
    ws_compiler_destroy(c);
  }

  // A whole compilation: 20,000 conditional statements in one function.
  std::string source = "extern function f(a, b) {\n";
  // Every statement has the same text except for the compared constant, which cycles through 0 to
  // 499.
  for (int i = 0; i < 20000; ++i) source += "  if (a < " + std::to_string(i % 500) + ") b = Lang.abs(b) + a; else b++;\n";
  source += "  return b;\n}\n";
  ws_compiler* c = ws_compiler_create(&params);
  const auto start = std::chrono::steady_clock::now();
  unsigned char* out = nullptr;
  size_t len = 0;
  const ws_result r = ws_compile_buffer(c, "bench", reinterpret_cast<const unsigned char*>(source.data()),
                                        source.size(), &out, &len);
  std::printf("source of %zu bytes: result %d, %zu bytes of byte code, %.3f s\n", source.size(), r, len,
              Seconds(start));
  // The byte code from ws_compile_buffer is released with ws_bytecode_free.
  ws_bytecode_free(out);
  ws_compiler_destroy(c);
  return 0;
}
