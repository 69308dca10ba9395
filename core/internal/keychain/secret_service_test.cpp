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

namespace qor::keychain::libsecret {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A schema, GError or GList of a different shape than the library's would
// be read or written out of place without any error, so the shapes are
// checked field by field when this file is compiled.
#define QOR_SAME_FIELD(ours, theirs, ours_field, theirs_field)                              \
  static_assert(offsetof(ours, ours_field) == offsetof(theirs, theirs_field), #ours_field); \
  static_assert(sizeof(ours::ours_field) == sizeof(theirs::theirs_field), #ours_field)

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

static_assert(sizeof(ErrorRec) == sizeof(GError));
QOR_SAME_FIELD(ErrorRec, GError, domain, domain);
QOR_SAME_FIELD(ErrorRec, GError, code, code);
QOR_SAME_FIELD(ErrorRec, GError, message, message);
static_assert(sizeof(ListNode) == sizeof(GList));
QOR_SAME_FIELD(ListNode, GList, data, data);
QOR_SAME_FIELD(ListNode, GList, next, next);
QOR_SAME_FIELD(ListNode, GList, prev, prev);

// The enums travel as ints, with the library's values.
static_assert(sizeof(SecretSchemaFlags) == sizeof(int) &&
              sizeof(SecretSchemaAttributeType) == sizeof(int));
static_assert(sizeof(SecretServiceFlags) == sizeof(int) &&
              sizeof(SecretSearchFlags) == sizeof(int));
static_assert(sizeof(gboolean) == sizeof(int) && sizeof(gsize) == sizeof(size_t) &&
              sizeof(gssize) == sizeof(ssize_t));
static_assert(kSchemaDontMatchName == SECRET_SCHEMA_DONT_MATCH_NAME);
static_assert(kAttributeString == SECRET_SCHEMA_ATTRIBUTE_STRING);
static_assert(kServiceOpenSession == SECRET_SERVICE_OPEN_SESSION);
static_assert(kSearchAll == SECRET_SEARCH_ALL && kSearchUnlock == SECRET_SEARCH_UNLOCK &&
              kSearchLoadSecrets == SECRET_SEARCH_LOAD_SECRETS);
static_assert(std::string_view(kCollectionDefault) == SECRET_COLLECTION_DEFAULT);

#undef QOR_SAME_FIELD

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
      reinterpret_cast<const void*>(api->error_free),
      reinterpret_cast<const void*>(api->object_unref),
      reinterpret_cast<const void*>(api->hash_table_unref),
      reinterpret_cast<const void*>(api->list_free_full),
  };
  static_assert(sizeof slots == sizeof(Api));
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  EXPECT_EQ(reinterpret_cast<const void*>(api->object_unref),
            reinterpret_cast<const void*>(&g_object_unref));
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
