// The run-time loading of libsecret: our declarations of its layouts against
// its own header, and what a library that cannot be loaded turns into.
#ifndef __APPLE__

#include "internal/keychain/secret_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/gio/same_abi_test.hpp"

QOR_THEIRS(qor::keychain::libsecret::Service, SecretService);
QOR_THEIRS(qor::keychain::libsecret::Item, SecretItem);
QOR_THEIRS(qor::keychain::libsecret::Value, SecretValue);
QOR_THEIRS(qor::keychain::libsecret::Schema, SecretSchema);
QOR_THEIRS(qor::keychain::libsecret::ServiceFlags, SecretServiceFlags);
QOR_THEIRS(qor::keychain::libsecret::SearchFlags, SecretSearchFlags);
QOR_THEIRS(qor::gio::Cancellable, GCancellable);
QOR_THEIRS(qor::gio::HashTable, GHashTable);
QOR_THEIRS(qor::gio::ErrorRec, GError);
QOR_THEIRS(qor::gio::ListNode, GList);

namespace qor::keychain::libsecret {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A call or a schema of a different shape than the library's would be
// called or read out of place without any error, so both are checked when
// this file is compiled. (glib's part is checked with the gio loader.)
QOR_SAME_CALL(Api, service_get_sync, secret_service_get_sync);
QOR_SAME_CALL(Api, service_search_sync, secret_service_search_sync);
QOR_SAME_CALL(Api, service_store_sync, secret_service_store_sync);
QOR_SAME_CALL(Api, attributes_build, secret_attributes_build);
QOR_SAME_CALL(Api, item_get_locked, secret_item_get_locked);
QOR_SAME_CALL(Api, item_get_secret, secret_item_get_secret);
QOR_SAME_CALL(Api, item_delete_sync, secret_item_delete_sync);
QOR_SAME_CALL(Api, value_new, secret_value_new);
QOR_SAME_CALL(Api, value_get, secret_value_get);
QOR_SAME_CALL(Api, value_unref, secret_value_unref);

static_assert(sizeof(Schema) == sizeof(SecretSchema) && alignof(Schema) == alignof(SecretSchema));
QOR_SAME_FIELD(Schema, SecretSchema, name, name);
QOR_SAME_FIELD(Schema, SecretSchema, flags, flags);
QOR_SAME_FIELD(Schema, SecretSchema, attributes, attributes);
QOR_SAME_FIELD(Schema, SecretSchema, reserved, reserved);
QOR_SAME_FIELD(Schema, SecretSchema, reserved1, reserved1);
QOR_SAME_FIELD(Schema, SecretSchema, reserved7, reserved7);
static_assert(sizeof(SchemaAttribute) == sizeof(SecretSchemaAttribute));
QOR_SAME_FIELD(SchemaAttribute, SecretSchemaAttribute, name, name);
QOR_SAME_FIELD(SchemaAttribute, SecretSchemaAttribute, type, type);

// The enums travel as ints, with the library's values.
static_assert(sizeof(SecretSchemaFlags) == sizeof(int) &&
              sizeof(SecretSchemaAttributeType) == sizeof(int));
static_assert(
    std::is_same_v<std::underlying_type_t<ServiceFlags>,
                   std::underlying_type_t<SecretServiceFlags>> &&
    std::is_same_v<std::underlying_type_t<SearchFlags>, std::underlying_type_t<SecretSearchFlags>>);
static_assert(sizeof(gboolean) == sizeof(int) && sizeof(gsize) == sizeof(size_t) &&
              sizeof(gssize) == sizeof(ssize_t));
static_assert(kSchemaDontMatchName == SECRET_SCHEMA_DONT_MATCH_NAME);
static_assert(kAttributeString == SECRET_SCHEMA_ATTRIBUTE_STRING);
static_assert(unsigned{kServiceOpenSession} == unsigned{SECRET_SERVICE_OPEN_SESSION});
static_assert(unsigned{kSearchAll} == unsigned{SECRET_SEARCH_ALL} &&
              unsigned{kSearchUnlock} == unsigned{SECRET_SEARCH_UNLOCK} &&
              unsigned{kSearchLoadSecrets} == unsigned{SECRET_SEARCH_LOAD_SECRETS});
static_assert(std::string_view(kCollectionDefault) == SECRET_COLLECTION_DEFAULT);

TEST(Libsecret, EveryCallResolves) {
  auto api = Open(kSoname);
  ASSERT_TRUE(api.has_value()) << api.error().Message();
  // A misspelt name would have failed the load; a slot left out of Open
  // would be null here.
  const void* slots[] = {
      reinterpret_cast<const void*>(api->service_get_sync),
      reinterpret_cast<const void*>(api->service_search_sync),
      reinterpret_cast<const void*>(api->service_store_sync),
      reinterpret_cast<const void*>(api->attributes_build),
      reinterpret_cast<const void*>(api->item_get_locked),
      reinterpret_cast<const void*>(api->item_get_secret),
      reinterpret_cast<const void*>(api->item_delete_sync),
      reinterpret_cast<const void*>(api->value_new),
      reinterpret_cast<const void*>(api->value_get),
      reinterpret_cast<const void*>(api->value_unref),
      api->glib,
  };
  static_assert(sizeof slots == sizeof(Api));
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  EXPECT_EQ(reinterpret_cast<const void*>(api->value_unref),
            reinterpret_cast<const void*>(&secret_value_unref));
}

// A library that is missing, or is not libsecret, leaves the keychain not
// available with the loader's reason, for every operation and without a
// bus being asked.
TEST(Libsecret, LoadFailureIsUnavailableWithTheReason) {
  struct Case {
    const char* soname;
    const char* reason;
  } cases[] = {
      {"libqor-no-such-library.so.0",
       "libqor-no-such-library.so.0: cannot open shared object file"},
      {"libc.so.6", "undefined symbol: secret_service_get_sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto api = Open(c.soname);
    ASSERT_FALSE(api.has_value());
    EXPECT_THAT(api.error().Message(), StartsWith("secret service: load: "));
    EXPECT_THAT(api.error().Message(), HasSubstr(c.reason));

    ScopedBackend use(NewBackend(c.soname));
    Result<std::string> got = keychain::Get("/c.toml", "a");
    Status set = keychain::Set("/c.toml", "a", "v");
    Status del = keychain::Delete("/c.toml", "a");
    for (const Status& st : {got ? Status() : Fail(got.error()), set, del}) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), ErrUnavailable));
      EXPECT_FALSE(Is(st.error(), ErrNotFound));
      EXPECT_EQ(st.error().Message(), "the OS keychain is not available\n" + api.error().Message());
    }
  }
}

}  // namespace
}  // namespace qor::keychain::libsecret

#endif  // !__APPLE__
