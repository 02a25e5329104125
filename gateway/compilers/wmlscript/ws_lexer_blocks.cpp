// Registry of the heap blocks that the lexer hands to the parser (identifier
// texts and string objects with their data). The parser releases each block
// when a node has its copy; after parsing, the driver frees what error
// recovery dropped. Lives in the compiler object; compiling thread only.
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_lexer.h"
#include "gateway/compilers/wmlscript/ws_mem.h"

#include <cstdint>

int ws_lexer_keep_block(ws_compiler* compiler, void* block) {
  if (block == nullptr) return 1;
  if (compiler->num_lexer_blocks == compiler->lexer_blocks_capacity) {
    const size_t capacity = compiler->lexer_blocks_capacity ? compiler->lexer_blocks_capacity * 2 : 64;
    auto* blocks = static_cast<void**>(ws_realloc(compiler->lexer_blocks, capacity * sizeof(void*)));
    if (blocks == nullptr) return 0;
    compiler->lexer_blocks = blocks;
    compiler->lexer_blocks_capacity = capacity;
  }
  compiler->lexer_blocks[compiler->num_lexer_blocks++] = block;
  return 1;
}

int ws_lexer_keep_string(ws_compiler* compiler, ws_utf8_string* string) {
  if (!ws_lexer_keep_block(compiler, string)) return 0;
  if (!ws_lexer_keep_block(compiler, string->data)) {
    compiler->num_lexer_blocks--;  // take the object off again
    return 0;
  }
  return 1;
}

void ws_lexer_free_block(ws_compiler* compiler, void* block) {
  if (block == nullptr) return;
  for (size_t i = compiler->num_lexer_blocks; i-- > 0;) {
    if (compiler->lexer_blocks[i] == block) {
      for (size_t k = i + 1; k < compiler->num_lexer_blocks; ++k)
        compiler->lexer_blocks[k - 1] = compiler->lexer_blocks[k];
      compiler->num_lexer_blocks--;
      ws_free(block);
      return;
    }
  }
  ws_fatal_error("ws_lexer_free_block(): unknown block 0x%lx",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)));
}

void ws_lexer_free_string(ws_compiler* compiler, ws_utf8_string* string) {
  if (string == nullptr) return;
  ws_lexer_free_block(compiler, string->data);
  ws_lexer_free_block(compiler, string);
}

void ws_lexer_free_all(ws_compiler* compiler) {
  for (size_t i = 0; i < compiler->num_lexer_blocks; ++i) ws_free(compiler->lexer_blocks[i]);
  ws_free(compiler->lexer_blocks);
  compiler->lexer_blocks = nullptr;
  compiler->num_lexer_blocks = 0;
  compiler->lexer_blocks_capacity = 0;
}
