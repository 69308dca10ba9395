// Status codes of the Security framework (SecBase.h), mapped without the
// framework so the mapping is the same, and tested, everywhere.
#include <fmt/format.h>

#include "internal/keychain/keychain.hpp"

namespace qor::keychain {

namespace {

const char* Describe(int32_t status) {
  switch (status) {
    case -128:
      return "the user cancelled the operation";
    case -25291:
      return "no keychain is available";
    case -25293:
      return "authorization failed";
    case -25294:
      return "the keychain does not exist";
    case -25295:
      return "the keychain is not valid";
    case -25299:
      return "the item already exists";
    case -25308:
      return "user interaction is not allowed (the keychain may be locked)";
    case -34018:
      return "a required entitlement is missing";
    default:
      return nullptr;
  }
}

}  // namespace

Status MapSecurityStatus(int32_t status) {
  constexpr int32_t kSuccess = 0;
  constexpr int32_t kItemNotFound = -25300;
  if (status == kSuccess) return OK();
  if (status == kItemNotFound) return Fail(ErrNotFound);
  if (const char* text = Describe(status)) return Fail(Errorf("keychain status {}: {}", status, text));
  return Fail(Errorf("keychain status {}", status));
}

}  // namespace qor::keychain
