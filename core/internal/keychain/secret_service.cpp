// The Secret Service (GNOME Keyring, KWallet and others) through libsecret.
//
// The service API is used rather than the simple password calls: those
// report an item in a locked collection as missing, and a delete of it as
// done while the secret stays. Here a search unlocks what it can and an item
// that stays locked is reported as "not available".
#ifndef __APPLE__

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/keychain/keychain.hpp"

namespace qor::keychain {

namespace {

const SecretSchema* Schema() {
  // Items are matched by their two attributes only, so items that another
  // tool stored under the same service and account are found too.
  static const SecretSchema kSchema = {
      "org.qorvane.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

Error FromGError(std::string_view what, GError* raw) {
  std::unique_ptr<GError, GErrorFree> e(raw);
  return Errorf("secret service: {}: {}", what, e ? e->message : "unknown error");
}

Result<std::unique_ptr<SecretService, GObjectUnref>> Connect() {
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!s) return Fail(FromGError("connect", err));
  if (err) g_error_free(err);
  return std::unique_ptr<SecretService, GObjectUnref>(s);
}

std::unique_ptr<GHashTable, HashUnref> Attributes(const std::string& service, const std::string& account) {
  return std::unique_ptr<GHashTable, HashUnref>(
      secret_attributes_build(Schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

Status Search(SecretService* service, GHashTable* attrs, SecretSearchFlags flags, ItemList& out) {
  GError* err = nullptr;
  out.list = secret_service_search_sync(service, Schema(), attrs, flags, nullptr, &err);
  if (err) return Fail(FromGError("search", err));
  return OK();
}

const Error kLocked = Error("secret service: the collection holding the item is locked");

class SecretServiceBackend final : public Backend {
 public:
  Result<std::string> Get(const std::string& service, const std::string& account) override {
    QOR_ASSIGN_OR_RETURN(auto conn, Connect());
    auto attrs = Attributes(service, account);
    ItemList items;
    QOR_RETURN_IF_ERROR(Search(conn.get(), attrs.get(),
                               static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                               items));
    if (!items.list) return Fail(ErrNotFound);
    auto* item = static_cast<SecretItem*>(items.list->data);
    if (secret_item_get_locked(item)) return Fail(kLocked);
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) return Fail(Error("secret service: the item's secret could not be read"));
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    return std::string(data, len);
  }

  Status Set(const std::string& service, const std::string& account, const std::string& value) override {
    QOR_ASSIGN_OR_RETURN(auto conn, Connect());
    auto attrs = Attributes(service, account);
    std::unique_ptr<SecretValue, ValueUnref> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    std::string label = fmt::format("{}: {}", service, account);
    GError* err = nullptr;
    if (!secret_service_store_sync(conn.get(), Schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   secret.get(), nullptr, &err)) {
      return Fail(FromGError("store", err));
    }
    return OK();
  }

  Status Delete(const std::string& service, const std::string& account) override {
    QOR_ASSIGN_OR_RETURN(auto conn, Connect());
    auto attrs = Attributes(service, account);
    ItemList items;
    QOR_RETURN_IF_ERROR(Search(conn.get(), attrs.get(),
                               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), items));
    if (!items.list) return Fail(ErrNotFound);
    for (GList* l = items.list; l; l = l->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return Fail(kLocked);
    }
    for (GList* l = items.list; l; l = l->next) {
      GError* err = nullptr;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &err)) {
        return Fail(FromGError("delete", err));
      }
    }
    return OK();
  }
};

}  // namespace

std::shared_ptr<Backend> SystemBackend() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace qor::keychain

#endif  // !__APPLE__
