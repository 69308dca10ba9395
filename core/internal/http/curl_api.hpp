// libcurl as the HTTP client sees it: loaded with dlopen on first use rather
// than linked. Linked, it and the TLS, compression and name libraries it
// pulls in are relocated at the start of every qor command, while only the
// commands that talk to another server need it.
//
// Only the C ABI of the few calls made is declared here, with opaque types
// and enums of our own; every declaration, constant and shared layout is
// checked against the real headers by a test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base/error.hpp"

namespace qor::http::curl {

inline constexpr const char* kSoname = "libcurl.so.4";

// Opaque to us; only ever handled by pointer.
struct Easy;   // CURL
struct Multi;  // CURLM
struct Url;    // CURLU
struct WaitFd; // struct curl_waitfd

// struct curl_slist.
struct Slist {
  char* data;
  Slist* next;
};

using OffT = int64_t;  // curl_off_t

// The C enums the calls take and give, with the library's underlying type.
enum class Code : unsigned {  // CURLcode
  kOk = 0,
  kCouldntResolveProxy = 5,
  kCouldntResolveHost = 6,
  kCouldntConnect = 7,
  kWriteError = 23,
  kOperationTimedOut = 28,
};
enum class MCode : int { kOk = 0 };                        // CURLMcode
enum class UCode : unsigned { kOk = 0 };                   // CURLUcode
enum class UPart : unsigned { kUrl = 0, kScheme = 1, kHost = 5, kPort = 6 };
enum class MsgKind : unsigned { kDone = 1 };  // CURLMSG

// CURLoption: the options set, by the library's numbers (type base + index).
enum class Option : unsigned {
  kWriteData = 10001,
  kUrl = 10002,
  kProxy = 10004,
  kErrorBuffer = 10010,
  kLowSpeedLimit = 19,
  kLowSpeedTime = 20,
  kWriteFunction = 20011,
  kPostFields = 10015,
  kHttpHeader = 10023,
  kHeaderData = 10029,
  kCustomRequest = 10036,
  kNoBody = 44,
  kFollowLocation = 52,
  kHeaderFunction = 20079,
  kHttpGet = 80,
  kNoSignal = 99,
  kPostFieldSizeLarge = 30120,
  kConnectTimeoutMs = 156,
  kNoProxy = 10177,
  kUnixSocketPath = 10231,
  kSuppressConnectHeaders = 265,
  kProtocolsStr = 10318,
};

// CURLINFO: what is read back after a transfer.
enum class Info : unsigned {
  kEffectiveUrl = 0x100000 + 1,
  kRedirectUrl = 0x100000 + 31,
  kConnectTimeT = 0x600000 + 52,
  kPretransferTimeT = 0x600000 + 53,
};

inline constexpr long kGlobalAll = 3;            // CURL_GLOBAL_ALL
inline constexpr unsigned kUrlDefaultPort = 1;   // CURLU_DEFAULT_PORT
inline constexpr size_t kErrorSize = 256;        // CURL_ERROR_SIZE

// struct CURLMsg.
struct Msg {
  MsgKind msg;
  Easy* easy_handle;
  union {
    void* whatever;
    Code result;
  } data;
};

// The callbacks' shape (curl_write_callback; the header callback is the same).
using WriteFn = size_t (*)(char* data, size_t size, size_t n, void* user);

// The resolved calls, named after the library's without their "curl_"
// prefix. easy_setopt and easy_getinfo take one value after the option, of
// the type the option names: long, a pointer, an OffT or a WriteFn.
struct Api {
  Code (*global_init)(long flags);
  Easy* (*easy_init)();
  void (*easy_cleanup)(Easy*);
  void (*easy_reset)(Easy*);
  Code (*easy_setopt)(Easy*, Option, ...);
  Code (*easy_getinfo)(Easy*, Info, ...);
  const char* (*easy_strerror)(Code);
  Multi* (*multi_init)();
  MCode (*multi_cleanup)(Multi*);
  MCode (*multi_add_handle)(Multi*, Easy*);
  MCode (*multi_remove_handle)(Multi*, Easy*);
  MCode (*multi_perform)(Multi*, int* running_handles);
  MCode (*multi_poll)(Multi*, WaitFd* extra_fds, unsigned extra_nfds, int timeout_ms, int* numfds);
  MCode (*multi_wakeup)(Multi*);
  Msg* (*multi_info_read)(Multi*, int* msgs_in_queue);
  const char* (*multi_strerror)(MCode);
  Slist* (*slist_append)(Slist*, const char*);
  void (*slist_free_all)(Slist*);
  Url* (*url)();
  void (*url_cleanup)(Url*);
  UCode (*url_set)(Url*, UPart, const char* part, unsigned flags);
  UCode (*url_get)(Url*, UPart, char** part, unsigned flags);
  void (*free)(void*);
};

// Loads the library named soname, resolves every call of Api and runs its
// global initialisation. The error names the library and what is missing.
Result<Api> Open(const char* soname);

// The process's table, loaded from kSoname once, on the first call, and
// never unloaded; a load failure is every call's answer. Safe from any
// thread.
Result<const Api*> Load();

}  // namespace qor::http::curl
