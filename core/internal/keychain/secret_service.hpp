// libsecret as the Secret Service backend sees it. The library is loaded with
// dlopen on first use rather than linked: linked, it and glib, gio, gcrypt
// and their company are relocated at the start of every qor command, most
// of which never touch the keychain.
//
// Only the C ABI of the few calls the backend makes is declared here, with
// opaque types of our own; the layouts that are shared with the library
// (the schema) are checked against its header by a test. glib's part comes
// from the gio loader.
#pragma once

#ifndef __APPLE__

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/gio/gio.hpp"
#include "internal/keychain/keychain.hpp"

namespace qor::keychain::libsecret {

inline constexpr const char* kSoname = "libsecret-1.so.0";

// Opaque to us; only ever handled by pointer.
struct Service;
struct Item;
struct Value;
using gio::Cancellable;
using gio::ErrorRec;
using gio::HashTable;
using gio::ListNode;

// SecretSchema and its attributes; C enums are ints.
struct SchemaAttribute {
  const char* name;
  int type;
};
struct Schema {
  const char* name;
  int flags;
  SchemaAttribute attributes[32];
  int reserved;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void* reserved7;
};

// Flag values of the enums the calls take.
inline constexpr int kSchemaDontMatchName = 1 << 1;
inline constexpr int kAttributeString = 0;
enum ServiceFlags : unsigned { kServiceOpenSession = 1u << 1 };
enum SearchFlags : unsigned {
  kSearchAll = 1u << 1,
  kSearchUnlock = 1u << 2,
  kSearchLoadSecrets = 1u << 3
};
inline constexpr const char* kCollectionDefault = "default";

using gio::DestroyFn;

// The resolved calls. gboolean is int, gsize size_t, gssize ssize_t.
struct Api {
  Service* (*service_get_sync)(ServiceFlags, Cancellable*, ErrorRec**);
  ListNode* (*service_search_sync)(Service*, const Schema*, HashTable* attributes, SearchFlags,
                                   Cancellable*, ErrorRec**);
  int (*service_store_sync)(Service*, const Schema*, HashTable* attributes, const char* collection,
                            const char* label, Value*, Cancellable*, ErrorRec**);
  HashTable* (*attributes_build)(const Schema*, ...);
  int (*item_get_locked)(Item*);
  Value* (*item_get_secret)(Item*);
  int (*item_delete_sync)(Item*, Cancellable*, ErrorRec**);
  Value* (*value_new)(const char* secret, ssize_t length, const char* content_type);
  const char* (*value_get)(Value*, size_t* length);
  DestroyFn value_unref;
  // glib and gobject, from the loader libsecret shares with the bus calls.
  const gio::Api* glib;
};

// Loads gio and the library named soname and resolves every call; the error
// is "secret service: load: " and dlerror's text. The library stays loaded.
Result<Api> Open(const char* soname);

// The backend over the library named soname, loaded once, on its first
// operation. A load failure is each operation's error.
std::shared_ptr<Backend> NewBackend(std::string soname);

}  // namespace qor::keychain::libsecret

#endif  // !__APPLE__
