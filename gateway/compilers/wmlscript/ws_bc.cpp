// The byte-code object and its encoding (see ws_bc.h). Used on the compiling
// thread only; no lock. Constants are found again through an open-addressing
// index, so interning stays fast on units with tens of thousands of constants
// while the pool keeps the order of first use.
#include "gateway/compilers/wmlscript/ws_bc.h"

#include <cmath>
#include <cstring>

#include "gateway/compilers/wmlscript/ws_buffer.h"
#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_float32.h"
#include "gateway/compilers/wmlscript/ws_mem.h"
#include "gateway/compilers/wmlscript/ws_utf8.h"

namespace {

// Bytes reserved in front of the encoding for the version and the size field.
constexpr size_t kHeaderRoom = 6;

// Folds the high half of the 64-bit value into the low bits and scrambles them, because slots are
// taken from the low bits through a power-of-two mask; only the low 32 bits are kept.
uint32_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

// Hashes a constant by kind: integers by value, floats by their bit pattern, strings by a 64-bit
// FNV-1a over their bytes. The offset of 1, 2 or 3 differs by kind; Equal still checks the kind,
// so a clash between kinds only costs a probe.
uint32_t HashOf(int type, int32_t i, double f, const unsigned char* data, size_t len) {
  switch (type) {
    case WS_BC_CONST_INT:
      return Mix(static_cast<uint32_t>(i) * 3ull + 1);
    case WS_BC_CONST_FLOAT32: {
      if (f == 0) f = 0;  // 0.0 and -0.0 are one constant
      uint64_t bits;
      // After the line above turns -0.0 into 0.0, both have the same bits and so the same hash,
      // matching Equal, where -0.0 == 0.0 holds.
      std::memcpy(&bits, &f, sizeof bits);
      return Mix(bits * 3 + 2);
    }
    default: {
      uint64_t h = 1469598103934665603ull;
      for (size_t k = 0; k < len; ++k) h = (h ^ data[k]) * 1099511628211ull;
      return Mix(h * 3 + 3);
    }
  }
}

// Must agree with HashOf: two constants this calls equal have to hash alike, or interning would
// append duplicates.
bool Equal(const ws_bc_constant& c, int type, int32_t i, double f, const unsigned char* data, size_t len) {
  if (c.type != type) return false;
  switch (type) {
    case WS_BC_CONST_INT:
      return c.i == i;
    case WS_BC_CONST_FLOAT32:
      return c.f == f;
    default:
      // Zero-length strings compare equal without touching data, which may be null for them.
      return c.len == len && (len == 0 || std::memcmp(c.data, data, len) == 0);
  }
}

// Rebuilds the index from scratch at a power-of-two size of at least 64 and at least twice the
// constant count plus one, so the table stays at most half full and linear probing finds a free
// slot. Example: a 64-slot table holding 33 constants becomes 128 slots. On allocation failure the
// old index is kept untouched.
bool GrowIndex(ws_bc* bc) {
  size_t size = bc->constant_index_size ? bc->constant_index_size * 2 : 64;
  while (size < (bc->num_constants + 1u) * 2) size *= 2;
  auto* index = static_cast<uint32_t*>(ws_calloc(size, sizeof(uint32_t)));
  if (index == nullptr) return false;
  for (size_t k = 0; k < bc->num_constants; ++k) {
    const ws_bc_constant& c = bc->constants[k];
    // Each stored entry is its constant's position plus one, so zero can mark a free slot.
    size_t slot = HashOf(c.type, c.i, c.f, c.data, c.len) & (size - 1);
    while (index[slot]) slot = (slot + 1) & (size - 1);
    index[slot] = static_cast<uint32_t>(k + 1);
  }
  ws_free(bc->constant_index);
  bc->constant_index = index;
  bc->constant_index_size = size;
  return true;
}

int Intern(ws_bc* bc, uint16_t* result, int type, int32_t i, double f, const unsigned char* data, size_t len) {
  // The index is built on the first call, and again after a failed growth left it empty; the
  // rebuild covers every constant already in the pool.
  if (bc->constant_index_size == 0 && !GrowIndex(bc)) return 0;
  const uint32_t hash = HashOf(type, i, f, data, len);
  size_t slot = hash & (bc->constant_index_size - 1);
  // Linear probe: stops either at an equal constant, giving its existing position, or at the first
  // free slot, which is where a new entry goes.
  while (bc->constant_index[slot]) {
    const uint32_t k = bc->constant_index[slot] - 1;
    if (Equal(bc->constants[k], type, i, f, data, len)) {
      *result = static_cast<uint16_t>(k);
      return 1;
    }
    slot = (slot + 1) & (bc->constant_index_size - 1);
  }
  // The full check comes after the lookup, so a constant already present is still found when the
  // pool holds 65535 entries; positions stay below 65535 and fit the 16-bit result.
  if (bc->num_constants >= kWsBcMaxConstants) return WS_BC_FULL;
  if (bc->num_constants == bc->constants_capacity) {
    // Capacity starts at 16 and doubles; on failure nothing has changed.
    const size_t capacity = bc->constants_capacity ? bc->constants_capacity * 2 : 16;
    auto* constants = static_cast<ws_bc_constant*>(ws_realloc(bc->constants, capacity * sizeof(ws_bc_constant)));
    if (constants == nullptr) return 0;
    bc->constants = constants;
    bc->constants_capacity = capacity;
  }
  ws_bc_constant c{};
  c.type = type;
  c.i = i;
  c.f = f;
  // Only strings carry a copy of their bytes; other kinds keep data null and len 0 from the zero
  // initialisation, and that null is what ws_bc_free passes to ws_free for them.
  if (type == WS_BC_CONST_UTF8_STRING) {
    c.data = static_cast<unsigned char*>(ws_memdup(data, len));
    if (c.data == nullptr) return 0;
    c.len = len;
  }
  bc->constants[bc->num_constants] = c;
  // The slot found by the probe is still free here, since nothing was inserted between the probe
  // and this store.
  bc->constant_index[slot] = static_cast<uint32_t>(bc->num_constants) + 1;
  *result = bc->num_constants++;
  // Growth starts once the table is more than half full; for example, 64 slots grow when the 33rd
  // constant arrives.
  if (bc->num_constants * 2 > bc->constant_index_size && !GrowIndex(bc)) {
    // The constant stays; the index is rebuilt at the next interning.
    ws_free(bc->constant_index);
    bc->constant_index = nullptr;
    bc->constant_index_size = 0;
  }
  return 1;
}

int AddPragma(ws_bc* bc, int type, const uint16_t (&index)[3]) {
  if (bc->num_pragmas >= kWsBcMaxPragmas) return WS_BC_FULL;
  if (bc->num_pragmas == bc->pragmas_capacity) {
    const size_t capacity = bc->pragmas_capacity ? bc->pragmas_capacity * 2 : 8;
    auto* pragmas = static_cast<ws_bc_pragma*>(ws_realloc(bc->pragmas, capacity * sizeof(ws_bc_pragma)));
    if (pragmas == nullptr) return 0;
    bc->pragmas = pragmas;
    bc->pragmas_capacity = capacity;
  }
  ws_bc_pragma& p = bc->pragmas[bc->num_pragmas++];
  p.type = type;
  p.index[0] = index[0];
  p.index[1] = index[1];
  p.index[2] = index[2];
  return 1;
}

// Encodes one constant into the buffer -> 1, or 0 when a write fails.
int EncodeConstant(const ws_bc* bc, const ws_bc_constant& c, ws_buffer* buffer) {
  // Each constant is written as a one-byte tag followed by its value; the tag numbers are the ones
  // the byte-code format reads.
  switch (c.type) {
    case WS_BC_CONST_INT:
      // Integers take the narrowest of 8, 16 or 32 bits, under tags 0, 1 or 2. For example, 100
      // goes as 8 bits, 200 and -129 as 16 bits, and 40000 as 32 bits. The value is passed as its
      // two's-complement bits, and the encoder keeps only the low bytes.
      if (c.i >= -128 && c.i <= 127)
        return ws_encode_buffer(buffer, {{WS_ENC_UINT8, 0}, {WS_ENC_INT8, static_cast<uint32_t>(c.i)}});
      if (c.i >= -32768 && c.i <= 32767)
        return ws_encode_buffer(buffer, {{WS_ENC_UINT8, 1}, {WS_ENC_INT16, static_cast<uint32_t>(c.i)}});
      return ws_encode_buffer(buffer, {{WS_ENC_UINT8, 2}, {WS_ENC_INT32, static_cast<uint32_t>(c.i)}});
    case WS_BC_CONST_FLOAT32: {
      unsigned char bytes[4];
      // A float constant holding NaN is written with the same four bytes as the NaN kind below;
      // every other value goes through ws_float32_encode.
      if (std::isnan(c.f)) {
        bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xFF;
      } else {
        ws_float32_encode(c.f, bytes);
      }
      return ws_encode_buffer(buffer, {{WS_ENC_UINT8, 3}, {WS_ENC_DATA, 0, bytes, 4}});
    }
    // These kinds write tag 3 with fixed four-byte patterns instead of converting a double.
    case WS_BC_CONST_FLOAT32_NAN: {
      static constexpr unsigned char kNaN[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      return ws_encode_buffer(buffer, {{WS_ENC_UINT8, 3}, {WS_ENC_DATA, 0, kNaN, 4}});
    }
    case WS_BC_CONST_FLOAT32_POSITIVE_INF: {
      static constexpr unsigned char kInf[4] = {0x7F, 0x80, 0x00, 0x00};
      return ws_encode_buffer(buffer, {{WS_ENC_UINT8, 3}, {WS_ENC_DATA, 0, kInf, 4}});
    }
    case WS_BC_CONST_FLOAT32_NEGATIVE_INF: {
      static constexpr unsigned char kNegInf[4] = {0xFF, 0x80, 0x00, 0x00};
      return ws_encode_buffer(buffer, {{WS_ENC_UINT8, 3}, {WS_ENC_DATA, 0, kNegInf, 4}});
    }
    case WS_BC_CONST_UTF8_STRING:
      // With string encoding 106 the stored UTF-8 bytes go out unchanged under tag 4, preceded by
      // their byte length as a multi-byte integer.
      if (bc->string_encoding == 106)
        return ws_encode_buffer(buffer, {{WS_ENC_UINT8, 4},
                                         {WS_ENC_MB_UINT32, static_cast<uint32_t>(c.len)},
                                         {WS_ENC_DATA, 0, c.data, c.len}});
      {
        size_t chars;
        // For any other encoding the bytes must be valid UTF-8, else encoding fails. They are
        // converted with '?' replacing characters the target cannot hold, and the length written
        // under tag 6 is that of the converted bytes.
        if (!ws_utf8_check(c.data, c.len, &chars)) return 0;
        ws_utf8_string string{c.len, c.data, chars};
        size_t len;
        unsigned char* latin1 = ws_utf8_to_latin1_cstr(&string, '?', &len);
        if (latin1 == nullptr) return 0;
        const int ok = ws_encode_buffer(buffer, {{WS_ENC_UINT8, 6},
                                                 {WS_ENC_MB_UINT32, static_cast<uint32_t>(len)},
                                                 {WS_ENC_DATA, 0, latin1, len}});
        // The converted copy is freed whether or not the write succeeded.
        ws_free(latin1);
        return ok;
      }
    case WS_BC_CONST_EMPTY_STRING:
      // The empty-string kind is the tag alone, with no length.
      return ws_encode_buffer(buffer, {{WS_ENC_UINT8, 5}});
    default:
      return 1;  // a kind outside those above is skipped
  }
}

}  // namespace

// Zeroed allocation: all counts are 0 and all arrays null; the constant index is created by the
// first interning.
ws_bc* ws_bc_new(uint16_t string_encoding) {
  auto* bc = static_cast<ws_bc*>(ws_calloc(1, sizeof(ws_bc)));
  if (bc) bc->string_encoding = string_encoding;
  return bc;
}

void ws_bc_free(ws_bc* bc) {
  if (bc == nullptr) return;
  // The object owns the string copies, function name copies and code copies made when they were
  // added.
  for (size_t k = 0; k < bc->num_constants; ++k) ws_free(bc->constants[k].data);
  ws_free(bc->constants);
  ws_free(bc->constant_index);
  ws_free(bc->pragmas);
  for (size_t k = 0; k < bc->num_function_names; ++k) ws_free(bc->function_names[k].name);
  ws_free(bc->function_names);
  for (size_t k = 0; k < bc->num_functions; ++k) ws_free(bc->functions[k].code);
  ws_free(bc->functions);
  ws_free(bc);
}

int ws_bc_intern_integer(ws_bc* bc, uint16_t* index, int32_t value) {
  return Intern(bc, index, WS_BC_CONST_INT, value, 0, nullptr, 0);
}

int ws_bc_intern_float(ws_bc* bc, uint16_t* index, double value) {
  return Intern(bc, index, WS_BC_CONST_FLOAT32, 0, value, nullptr, 0);
}

int ws_bc_intern_string(ws_bc* bc, uint16_t* index, const unsigned char* data, size_t len) {
  return Intern(bc, index, WS_BC_CONST_UTF8_STRING, 0, 0, data, len);
}

int ws_bc_access_domain(ws_bc* bc, const unsigned char* domain, size_t len) {
  uint16_t index[3] = {};
  const int r = ws_bc_intern_string(bc, &index[0], domain, len);
  if (r != 1) return r;
  return AddPragma(bc, WS_BC_PRAGMA_ACCESS_DOMAIN, index);
}

int ws_bc_access_path(ws_bc* bc, const unsigned char* path, size_t len) {
  uint16_t index[3] = {};
  const int r = ws_bc_intern_string(bc, &index[0], path, len);
  if (r != 1) return r;
  return AddPragma(bc, WS_BC_PRAGMA_ACCESS_PATH, index);
}

int ws_bc_ua_property(ws_bc* bc, const unsigned char* name, size_t name_len, const unsigned char* value,
                      size_t value_len) {
  uint16_t index[3] = {};
  int r = ws_bc_intern_string(bc, &index[0], name, name_len);
  // Interning stops at the first result other than 1, which is returned as is; unused positions
  // stay 0.
  if (r == 1) r = ws_bc_intern_string(bc, &index[1], value, value_len);
  if (r != 1) return r;
  return AddPragma(bc, WS_BC_PRAGMA_UA_PROPERTY, index);
}

int ws_bc_ua_property_scheme(ws_bc* bc, const unsigned char* name, size_t name_len, const unsigned char* value,
                             size_t value_len, const unsigned char* scheme, size_t scheme_len) {
  uint16_t index[3] = {};
  int r = ws_bc_intern_string(bc, &index[0], name, name_len);
  if (r == 1) r = ws_bc_intern_string(bc, &index[1], value, value_len);
  if (r == 1) r = ws_bc_intern_string(bc, &index[2], scheme, scheme_len);
  if (r != 1) return r;
  return AddPragma(bc, WS_BC_PRAGMA_UA_PROPERTY_AND_SCHEME, index);
}

int ws_bc_append_function(ws_bc* bc, uint8_t* index, const char* name, uint8_t num_arguments,
                          uint8_t num_locals, uint32_t code_size, const unsigned char* code) {
  // Both arrays are grown by one entry before anything is copied, so a later failure leaves the
  // counts unchanged and only the blocks larger.
  if (bc->num_functions >= kWsBcMaxFunctions) return WS_BC_FULL;
  auto* functions = static_cast<ws_bc_function*>(
      ws_realloc(bc->functions, (bc->num_functions + 1u) * sizeof(ws_bc_function)));
  if (functions == nullptr) return 0;
  bc->functions = functions;
  if (name) {
    auto* names = static_cast<ws_bc_function_name*>(
        ws_realloc(bc->function_names, (bc->num_function_names + 1u) * sizeof(ws_bc_function_name)));
    if (names == nullptr) return 0;
    bc->function_names = names;
  }
  ws_bc_function f{};
  f.num_arguments = num_arguments;
  f.num_locals = num_locals;
  f.code_size = code_size;
  f.code = static_cast<unsigned char*>(ws_memdup(code, code_size));
  if (f.code == nullptr) return 0;
  char* name_copy = nullptr;
  if (name) {
    name_copy = ws_strdup(name);
    if (name_copy == nullptr) {
      ws_free(f.code);
      return 0;
    }
    // A name entry records the position the function is about to take, so names point into the
    // function array.
    bc->function_names[bc->num_function_names++] = {bc->num_functions, name_copy};
  }
  *index = bc->num_functions;
  bc->functions[bc->num_functions++] = f;
  return 1;
}

int ws_bc_encode(ws_bc* bc, unsigned char** data, size_t* len) {
  *data = nullptr;
  *len = 0;
  ws_buffer buffer;
  ws_buffer_init(&buffer);
  // The guard frees the buffer on every early return; clearing it hands the block to the caller.
  struct Guard {
    ws_buffer* b;
    ~Guard() {
      if (b) ws_buffer_uninit(b);
    }
  } guard{&buffer};

  // A null pointer only advances the length, leaving these bytes unset until the end.
  if (!ws_buffer_extend(&buffer, nullptr, kHeaderRoom)) return 0;

  if (!ws_encode_buffer(&buffer, {{WS_ENC_MB_UINT16, bc->num_constants},
                                  {WS_ENC_MB_UINT16, bc->string_encoding}}))
    return 0;
  for (size_t k = 0; k < bc->num_constants; ++k)
    if (!EncodeConstant(bc, bc->constants[k], &buffer)) return 0;

  if (!ws_encode_buffer(&buffer, {{WS_ENC_MB_UINT16, bc->num_pragmas}})) return 0;
  for (size_t k = 0; k < bc->num_pragmas; ++k) {
    const ws_bc_pragma& p = bc->pragmas[k];
    const int count = p.type == WS_BC_PRAGMA_UA_PROPERTY ? 2 : p.type == WS_BC_PRAGMA_UA_PROPERTY_AND_SCHEME ? 3 : 1;
    if (p.type < WS_BC_PRAGMA_ACCESS_DOMAIN || p.type > WS_BC_PRAGMA_UA_PROPERTY_AND_SCHEME)
      ws_fatal_error("ws_bc_encode(): internal inconsistency");
    if (!ws_encode_buffer(&buffer, {{WS_ENC_UINT8, static_cast<uint32_t>(p.type)}})) return 0;
    for (int i = 0; i < count; ++i)
      if (!ws_encode_buffer(&buffer, {{WS_ENC_MB_UINT16, p.index[i]}})) return 0;
  }

  if (!ws_encode_buffer(&buffer, {{WS_ENC_UINT8, bc->num_functions}, {WS_ENC_UINT8, bc->num_function_names}}))
    return 0;
  for (size_t k = 0; k < bc->num_function_names; ++k) {
    const ws_bc_function_name& n = bc->function_names[k];
    const size_t name_len = std::strlen(n.name);
    // Each name is its function position, its length as one byte, and its bytes without the
    // terminating zero.
    if (!ws_encode_buffer(&buffer, {{WS_ENC_UINT8, n.index},
                                    {WS_ENC_UINT8, static_cast<uint32_t>(name_len)},
                                    {WS_ENC_DATA, 0, n.name, name_len}}))
      return 0;
  }
  for (size_t k = 0; k < bc->num_functions; ++k) {
    const ws_bc_function& f = bc->functions[k];
    // Each function is its argument and local counts, its code size as a multi-byte integer, and
    // the code.
    if (!ws_encode_buffer(&buffer, {{WS_ENC_UINT8, f.num_arguments},
                                    {WS_ENC_UINT8, f.num_locals},
                                    {WS_ENC_MB_UINT32, f.code_size},
                                    {WS_ENC_DATA, 0, f.code, f.code_size}}))
      return 0;
  }

  // The size counts the bytes after the reserved room; its field ends where
  // the room ends, with the version byte just before it.
  const size_t body = buffer.len - kHeaderRoom;
  // The size must fit the 32-bit multi-byte field.
  if (body > 0xFFFFFFFFu) return 0;
  unsigned char scratch[6];
  size_t n;
  const unsigned char* size_field = ws_mbint_encode(static_cast<uint32_t>(body), scratch, &n);
  // The size field takes n bytes (1 to 5), so the version byte sits at offset 5 - n and the field
  // ends at offset 5, right before the body. Example: a 300-byte body encodes in two bytes, so the
  // output starts 3 bytes into the block and is 3 bytes shorter than the buffer.
  unsigned char* start = buffer.data + (kHeaderRoom - 1 - n);
  start[0] = 0x01;
  std::memcpy(start + 1, size_field, n);
  *data = start;
  *len = buffer.len - (kHeaderRoom - 1 - n);
  // The returned pointer lies inside the allocation, not at its start, so it has to go back
  // through ws_bytecode_release.
  guard.b = nullptr;
  return 1;
}

void ws_bytecode_release(unsigned char* data) {
  if (data == nullptr) return;
  // Recovers n by counting the bytes with bit 7 set in the size field after the version byte, then
  // steps back 5 - n bytes to the start of the block ws_bc_encode allocated.
  const size_t n = ws_mbint_length(data + 1, 5);
  ws_free(data - (kHeaderRoom - 1 - n));
}
