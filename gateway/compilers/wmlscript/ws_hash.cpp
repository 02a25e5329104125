// String-keyed hash table of the WMLScript compiler (see ws_hash.h). Used on
// the compiling thread only; no lock.
#include "gateway/compilers/wmlscript/ws_hash.h"

#include <cstring>

#include "gateway/compilers/wmlscript/ws_mem.h"

// Each byte is sign-extended as a signed char, so bytes from 0x80 up are mixed in as negative
// values, and only the low 8 bits choose the bucket. "a": h = 0x61, both shifted terms are 0,
// bucket 97; the empty key gives bucket 0.
unsigned ws_hash_bucket(const char* key) {
  uint32_t h = 0;
  for (const char* p = key; *p; ++p) {
    const auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
    h = (h << 3) ^ c;
    h ^= (h >> 5) & 0x7F8;
    h ^= (h >> 16) & 0xFF;
  }
  return h & 0xFF;
}

ws_hash* ws_hash_create(ws_hash_value_destructor destructor, void* context) {
  // Zero-filled memory leaves every bucket null, so the table starts empty.
  auto* hash = static_cast<ws_hash*>(ws_calloc(1, sizeof(ws_hash)));
  if (hash) {
    hash->destructor = destructor;
    hash->destructor_context = context;
  }
  return hash;
}

void ws_hash_destroy(ws_hash* hash) {
  if (hash == nullptr) return;
  ws_hash_clear(hash);
  ws_free(hash);
}

// A result of 0 means either that the key was present or that memory ran out; on the memory path
// the value is neither stored nor passed to the destructor, so the caller still owns it.
int ws_hash_insert(ws_hash* hash, const char* key, void* value) {
  const unsigned bucket = ws_hash_bucket(key);
  for (ws_hash_entry* e = hash->buckets[bucket]; e; e = e->next) {
    if (std::strcmp(e->key, key) == 0) {
      if (hash->destructor) hash->destructor(e->value, hash->destructor_context);
      e->value = value;
      return 0;
    }
  }
  auto* entry = static_cast<ws_hash_entry*>(ws_calloc(1, sizeof(ws_hash_entry)));
  if (entry == nullptr) return 0;
  entry->key = ws_strdup(key);
  if (entry->key == nullptr) {
    ws_free(entry);
    return 0;
  }
  entry->value = value;
  // New entries are put at the head of their bucket's chain.
  entry->next = hash->buckets[bucket];
  hash->buckets[bucket] = entry;
  return 1;
}

void* ws_hash_find(ws_hash* hash, const char* key) {
  // A null result cannot tell a missing key from a key stored with a null value.
  for (ws_hash_entry* e = hash->buckets[ws_hash_bucket(key)]; e; e = e->next)
    if (std::strcmp(e->key, key) == 0) return e->value;
  return nullptr;
}

void ws_hash_clear(ws_hash* hash) {
  // Every bucket ends null, so the table can be filled again afterwards.
  for (auto& bucket : hash->buckets) {
    while (bucket) {
      ws_hash_entry* e = bucket;
      bucket = e->next;
      if (hash->destructor) hash->destructor(e->value, hash->destructor_context);
      ws_free(e->key);
      ws_free(e);
    }
  }
}

// The context argument is ignored.
void ws_hash_free_value(void* value, void*) { ws_free(value); }
