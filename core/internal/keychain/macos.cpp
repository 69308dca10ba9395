// Generic password items of the user's default keychain through the
// Security framework.
#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <string>

#include "internal/keychain/keychain.hpp"

namespace qor::keychain {

namespace {

// Releases nothing for a null reference, so a CFPtr can hold the null result of a failed create
// call.
struct CFRelease_ {
  void operator()(CFTypeRef r) const {
    if (r) CFRelease(r);
  }
};
// CF reference types are pointers, so remove_pointer_t gives unique_ptr the pointee type it
// manages.
template <class T>
using CFPtr = std::unique_ptr<std::remove_pointer_t<T>, CFRelease_>;

// Null when the bytes are not valid UTF-8; callers check this before building a query.
CFPtr<CFStringRef> Text(const std::string& s) {
  return CFPtr<CFStringRef>(
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size()),
                              kCFStringEncodingUTF8, false));
}

// Raw bytes with no encoding check, so a value with embedded NUL bytes is stored whole.
CFPtr<CFDataRef> Data(const std::string& s) {
  return CFPtr<CFDataRef>(
      CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size())));
}

// The query naming one item: class, service and account.
CFPtr<CFMutableDictionaryRef> Query(const CFPtr<CFStringRef>& service, const CFPtr<CFStringRef>& account) {
  // The CFType callbacks retain the keys and values, so the dictionary keeps the service and
  // account strings alive on its own.
  CFPtr<CFMutableDictionaryRef> q(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(q.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(q.get(), kSecAttrService, service.get());
  CFDictionarySetValue(q.get(), kSecAttrAccount, account.get());
  return q;
}

class SecurityBackend final : public Backend {
 public:
  Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto s = Text(service);
    auto a = Text(account);
    if (!s || !a) return Fail(Error("keychain: the name is not valid UTF-8"));
    auto q = Query(s, a);
    // Asks for the item's bytes and at most one match, so out is a single value and not an array.
    CFDictionarySetValue(q.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(q.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef out = nullptr;
    OSStatus st = SecItemCopyMatching(q.get(), &out);
    // Owned before the status is looked at, so out is released on every return path.
    CFPtr<CFTypeRef> result(out);
    QOR_RETURN_IF_ERROR(MapSecurityStatus(st));
    // A success with no result, or with a result that is not data, is an error rather than an
    // empty string.
    if (!result || CFGetTypeID(result.get()) != CFDataGetTypeID()) {
      return Fail(Error("keychain: the item holds no data"));
    }
    auto data = static_cast<CFDataRef>(result.get());
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<size_t>(CFDataGetLength(data)));
  }

  Status Set(const std::string& service, const std::string& account, const std::string& value) override {
    auto s = Text(service);
    auto a = Text(account);
    if (!s || !a) return Fail(Error("keychain: the name is not valid UTF-8"));
    auto data = Data(value);
    auto q = Query(s, a);
    CFPtr<CFMutableDictionaryRef> change(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(change.get(), kSecValueData, data.get());
    // Updating first changes only the data of an existing item. Any status other than not-found,
    // success included, is the answer. Only when no item matches is a new item added, with the
    // data put into the query itself.
    OSStatus st = SecItemUpdate(q.get(), change.get());
    if (st != errSecItemNotFound) return MapSecurityStatus(st);
    CFDictionarySetValue(q.get(), kSecValueData, data.get());
    return MapSecurityStatus(SecItemAdd(q.get(), nullptr));
  }

  Status Delete(const std::string& service, const std::string& account) override {
    auto s = Text(service);
    auto a = Text(account);
    if (!s || !a) return Fail(Error("keychain: the name is not valid UTF-8"));
    // A missing item comes back through MapSecurityStatus as ErrNotFound.
    return MapSecurityStatus(SecItemDelete(Query(s, a).get()));
  }
};

}  // namespace

// The backend holds no state, so each call may return a new one.
std::shared_ptr<Backend> SystemBackend() { return std::make_shared<SecurityBackend>(); }

}  // namespace qor::keychain

#endif  // __APPLE__
