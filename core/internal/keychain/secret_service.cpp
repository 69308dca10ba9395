// The Secret Service (GNOME Keyring, KWallet and others) through libsecret,
// loaded at run time (see secret_service.hpp).
//
// The service API is used rather than the simple password calls: those
// report an item in a locked collection as missing, and a delete of it as
// done while the secret stays. Here a search unlocks what it can and an item
// that stays locked is reported as "not available".
#ifndef __APPLE__

#include "internal/keychain/secret_service.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/dynlib.hpp"
#include "internal/keychain/keychain.hpp"

namespace qor::keychain::libsecret {

namespace {

// A single static schema whose address goes to every library call; the entry with a null name ends
// the attribute list, and aggregate initialisation zeroes the remaining slots and reserved fields.
const Schema* TheSchema() {
  // Items are matched by their two attributes only, so items that another
  // tool stored under the same service and account are found too.
  static const Schema kSchema = {
      "org.qorvane.Secret",
      kSchemaDontMatchName,
      {
          {"service", kAttributeString},
          {"account", kAttributeString},
          {nullptr, kAttributeString},
      },
  };
  return &kSchema;
}

// Owners of what the calls hand back; each holds the call that frees it.
struct ErrorFree {
  // Each deleter keeps the Api so it can reach the resolved free call; unique_ptr never calls it
  // for null.
  const Api* api;
  void operator()(ErrorRec* e) const { api->glib->error_free(e); }
};
struct ObjectUnref {
  const Api* api;
  void operator()(Service* o) const { api->glib->object_unref(o); }
};
struct HashUnref {
  const Api* api;
  void operator()(HashTable* t) const { api->glib->hash_table_unref(t); }
};
struct ValueUnref {
  const Api* api;
  void operator()(Value* v) const { api->value_unref(v); }
};
using ServicePtr = std::unique_ptr<Service, ObjectUnref>;
using HashPtr = std::unique_ptr<HashTable, HashUnref>;
using ValuePtr = std::unique_ptr<Value, ValueUnref>;

// Owns the list a search returns; its destructor frees the nodes and drops a reference on each
// item. Copying is deleted so the list is never freed twice. api is held by reference and must
// outlive it.
struct ItemList {
  explicit ItemList(const Api& a) : api(a) {}
  ~ItemList() { api.glib->list_free_full(list, api.glib->object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  const Api& api;
  ListNode* list = nullptr;
};

// Takes ownership of raw even when it is null, which reads as "unknown error"; for example a
// failed store gives "secret service: store: " and the library's message.
Error FromGError(const Api& api, std::string_view what, ErrorRec* raw) {
  std::unique_ptr<ErrorRec, ErrorFree> e(raw, ErrorFree{&api});
  return Errorf("secret service: {}: {}", what, e ? e->message : "unknown error");
}

Result<ServicePtr> Connect(const Api& api) {
  ErrorRec* err = nullptr;
  Service* s = api.service_get_sync(kServiceOpenSession, nullptr, &err);
  // Only a null service counts as failure.
  if (!s) return Fail(FromGError(api, "connect", err));
  // An error set alongside a service is freed and ignored.
  if (err) api.glib->error_free(err);
  return ServicePtr(s, ObjectUnref{&api});
}

HashPtr Attributes(const Api& api, const std::string& service, const std::string& account) {
  // The variadic list is name and value pairs ended by nullptr; the c_str pointers are only used
  // during the call.
  return HashPtr(api.attributes_build(TheSchema(), "service", service.c_str(), "account",
                                      account.c_str(), nullptr),
                 HashUnref{&api});
}

Status Search(const Api& api, Service* service, HashTable* attrs, unsigned flags, ItemList& out) {
  ErrorRec* err = nullptr;
  out.list = api.service_search_sync(service, TheSchema(), attrs, static_cast<SearchFlags>(flags),
                                     nullptr, &err);
  // Failure is judged by err alone; no match is a null list, not an error.
  if (err) return Fail(FromGError(api, "search", err));
  return OK();
}

const Error kLocked = Error("secret service: the collection holding the item is locked");

class SecretServiceBackend final : public Backend {
 public:
  explicit SecretServiceBackend(std::string soname) : soname_(std::move(soname)) {}

  Result<std::string> Get(const std::string& service, const std::string& account) override {
    QOR_ASSIGN_OR_RETURN(const Api* api, Load());
    QOR_ASSIGN_OR_RETURN(auto conn, Connect(*api));
    auto attrs = Attributes(*api, service, account);
    ItemList items(*api);
    QOR_RETURN_IF_ERROR(
        Search(*api, conn.get(), attrs.get(), kSearchUnlock | kSearchLoadSecrets, items));
    if (!items.list) return Fail(ErrNotFound);
    auto* item = static_cast<Item*>(items.list->data);
    // Still locked after the unlock attempt is reported as kLocked rather than as not found.
    if (api->item_get_locked(item)) return Fail(kLocked);
    ValuePtr value(api->item_get_secret(item), ValueUnref{api});
    if (!value) return Fail(Error("secret service: the item's secret could not be read"));
    size_t len = 0;
    // The length is returned separately, so a secret holding NUL bytes is copied whole.
    const char* data = api->value_get(value.get(), &len);
    return std::string(data, len);
  }

  Status Set(const std::string& service, const std::string& account,
             const std::string& value) override {
    QOR_ASSIGN_OR_RETURN(const Api* api, Load());
    QOR_ASSIGN_OR_RETURN(auto conn, Connect(*api));
    auto attrs = Attributes(*api, service, account);
    ValuePtr secret(api->value_new(value.data(), static_cast<ssize_t>(value.size()), "text/plain"),
                    ValueUnref{api});
    // For service "/c.toml" and account "a" the label is "/c.toml: a".
    std::string label = fmt::format("{}: {}", service, account);
    ErrorRec* err = nullptr;
    // The call reports failure by its return value; err is then turned into the message.
    if (!api->service_store_sync(conn.get(), TheSchema(), attrs.get(), kCollectionDefault,
                                 label.c_str(), secret.get(), nullptr, &err)) {
      return Fail(FromGError(*api, "store", err));
    }
    return OK();
  }

  Status Delete(const std::string& service, const std::string& account) override {
    QOR_ASSIGN_OR_RETURN(const Api* api, Load());
    QOR_ASSIGN_OR_RETURN(auto conn, Connect(*api));
    auto attrs = Attributes(*api, service, account);
    ItemList items(*api);
    // Every match is wanted here, so all items stored under the pair are removed.
    QOR_RETURN_IF_ERROR(Search(*api, conn.get(), attrs.get(), kSearchAll | kSearchUnlock, items));
    if (!items.list) return Fail(ErrNotFound);
    // All items are checked before any is deleted, so one locked item leaves every match in place.
    for (ListNode* l = items.list; l; l = l->next) {
      if (api->item_get_locked(static_cast<Item*>(l->data))) return Fail(kLocked);
    }
    for (ListNode* l = items.list; l; l = l->next) {
      ErrorRec* err = nullptr;
      // The first failed delete stops the loop; items deleted before it stay deleted.
      if (!api->item_delete_sync(static_cast<Item*>(l->data), nullptr, &err)) {
        return Fail(FromGError(*api, "delete", err));
      }
    }
    return OK();
  }

 private:
  // call_once opens the library at most once per backend, even for concurrent first calls. A
  // failed load is cached like a success, so every later operation returns the same error without
  // trying again.
  Result<const Api*> Load() {
    std::call_once(once_, [this] { api_ = Open(soname_.c_str()); });
    if (!*api_) return Fail(api_->error());
    // Points into api_, which lives as long as the backend.
    return &**api_;
  }

  const std::string soname_;
  std::once_flag once_;
  // Empty until the first Load; it then holds either the resolved calls or the load error.
  std::optional<Result<Api>> api_;
};

}  // namespace

Result<Api> Open(const char* soname) {
  // Each symbol is resolved into its slot, and the first one that cannot be resolved ends the load
  // with the loader's error.
  auto load = [soname]() -> Result<Api> {
    Api api{};
    QOR_ASSIGN_OR_RETURN(api.glib, gio::Load());
    QOR_ASSIGN_OR_RETURN(void* lib, OpenLibrary(soname));
    QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "secret_service_get_sync", api.service_get_sync));
    QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "secret_service_search_sync", api.service_search_sync));
    QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "secret_service_store_sync", api.service_store_sync));
    QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "secret_attributes_build", api.attributes_build));
    QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "secret_item_get_locked", api.item_get_locked));
    QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "secret_item_get_secret", api.item_get_secret));
    QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "secret_item_delete_sync", api.item_delete_sync));
    QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "secret_value_new", api.value_new));
    QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "secret_value_get", api.value_get));
    QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "secret_value_unref", api.value_unref));
    return api;
  };
  auto api = load();
  // The loader's message is prefixed, so a failure reads "secret service: load: " and then the
  // reason.
  if (!api) return Fail(Errorf("secret service: load: {}", api.error().Message()));
  return api;
}

std::shared_ptr<Backend> NewBackend(std::string soname) {
  return std::make_shared<SecretServiceBackend>(std::move(soname));
}

}  // namespace qor::keychain::libsecret

namespace qor::keychain {

std::shared_ptr<Backend> SystemBackend() {
  // One backend for the process, so the library is loaded once however
  // often the backend is asked for.
  static const std::shared_ptr<Backend> backend = libsecret::NewBackend(libsecret::kSoname);
  return backend;
}

}  // namespace qor::keychain

#endif  // !__APPLE__
