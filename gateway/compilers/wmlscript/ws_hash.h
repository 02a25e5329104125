// String-keyed hash table of the WMLScript compiler (pragmas, functions,
// variables): 256 buckets of singly linked entries, each with its own copy of
// the key. A table belongs to one compilation; no lock.
#pragma once
#include <cstdint>

typedef void (*ws_hash_value_destructor)(void* value, void* context);

struct ws_hash_entry {
  ws_hash_entry* next;
  char* key;
  void* value;
};

inline constexpr unsigned kWsHashBuckets = 256;

struct ws_hash {
  ws_hash_entry* buckets[kWsHashBuckets];
  ws_hash_value_destructor destructor;  // null: values are not freed
  void* destructor_context;
};

// Bucket of a key (0 to 255).
unsigned ws_hash_bucket(const char* key);

ws_hash* ws_hash_create(ws_hash_value_destructor destructor, void* context);  // or null
void ws_hash_destroy(ws_hash* hash);  // empties, then frees; null is ignored
// New key: 1 (0 when memory runs out). Present key: the old value goes to the
// destructor, the new one replaces it, and the result is 0.
int ws_hash_insert(ws_hash* hash, const char* key, void* value);
void* ws_hash_find(ws_hash* hash, const char* key);  // the value, or null
void ws_hash_clear(ws_hash* hash);  // destructor for every value; keys and entries freed

// Destructor that frees a value with ws_free.
void ws_hash_free_value(void* value, void* context);
