// The run-time loading of libcurl: our declarations against its own header,
// what a library that cannot be loaded turns into, and that making a client
// loads nothing.
#include "internal/http/curl_api.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>

#include "internal/gio/same_abi_test.hpp"
#include "internal/http/client.hpp"

// Each line pairs one of our declarations with the curl header's type it stands in for, as the
// comments in curl_api.hpp name them.
QOR_THEIRS(qor::http::curl::Easy, CURL);
QOR_THEIRS(qor::http::curl::Multi, CURLM);
QOR_THEIRS(qor::http::curl::Url, CURLU);
QOR_THEIRS(qor::http::curl::WaitFd, struct curl_waitfd);
QOR_THEIRS(qor::http::curl::Slist, struct curl_slist);
QOR_THEIRS(qor::http::curl::Msg, CURLMsg);
QOR_THEIRS(qor::http::curl::Code, CURLcode);
QOR_THEIRS(qor::http::curl::MCode, CURLMcode);
QOR_THEIRS(qor::http::curl::UCode, CURLUcode);
QOR_THEIRS(qor::http::curl::UPart, CURLUPart);
QOR_THEIRS(qor::http::curl::Option, CURLoption);
QOR_THEIRS(qor::http::curl::Info, CURLINFO);

namespace qor::http::curl {
namespace {

// A wrong parameter, result or enum width here would pass the wrong bits
// without any error at run time, so it fails the build instead.
QOR_SAME_CALL(Api, global_init, curl_global_init);
QOR_SAME_CALL(Api, easy_init, curl_easy_init);
QOR_SAME_CALL(Api, easy_cleanup, curl_easy_cleanup);
QOR_SAME_CALL(Api, easy_reset, curl_easy_reset);
QOR_SAME_CALL(Api, easy_setopt, curl_easy_setopt);
QOR_SAME_CALL(Api, easy_getinfo, curl_easy_getinfo);
QOR_SAME_CALL(Api, easy_strerror, curl_easy_strerror);
QOR_SAME_CALL(Api, multi_init, curl_multi_init);
QOR_SAME_CALL(Api, multi_cleanup, curl_multi_cleanup);
QOR_SAME_CALL(Api, multi_add_handle, curl_multi_add_handle);
QOR_SAME_CALL(Api, multi_remove_handle, curl_multi_remove_handle);
QOR_SAME_CALL(Api, multi_perform, curl_multi_perform);
QOR_SAME_CALL(Api, multi_poll, curl_multi_poll);
QOR_SAME_CALL(Api, multi_wakeup, curl_multi_wakeup);
QOR_SAME_CALL(Api, multi_info_read, curl_multi_info_read);
QOR_SAME_CALL(Api, multi_strerror, curl_multi_strerror);
QOR_SAME_CALL(Api, slist_append, curl_slist_append);
QOR_SAME_CALL(Api, slist_free_all, curl_slist_free_all);
QOR_SAME_CALL(Api, url, curl_url);
QOR_SAME_CALL(Api, url_cleanup, curl_url_cleanup);
QOR_SAME_CALL(Api, url_set, curl_url_set);
QOR_SAME_CALL(Api, url_get, curl_url_get);
QOR_SAME_CALL(Api, free, curl_free);

// WriteFn serves both the write and the header callbacks. OffT goes through the variadic
// easy_setopt, where a width different from curl_off_t would be read wrongly without any error.
static_assert(std::is_same_v<WriteFn, curl_write_callback>);
static_assert(std::is_same_v<OffT, curl_off_t>);

// Lists we build and messages we read pass between us and the library through our own structs, so
// their size and each field's offset must equal the header's.
static_assert(sizeof(Slist) == sizeof(curl_slist));
QOR_SAME_FIELD(Slist, curl_slist, data, data);
QOR_SAME_FIELD(Slist, curl_slist, next, next);
static_assert(sizeof(Msg) == sizeof(CURLMsg));
QOR_SAME_FIELD(Msg, CURLMsg, msg, msg);
QOR_SAME_FIELD(Msg, CURLMsg, easy_handle, easy_handle);
QOR_SAME_FIELD(Msg, CURLMsg, data, data);
// data.result is where a Msg carries its Code, so that member's offset is checked as well.
static_assert(offsetof(Msg, data.result) == offsetof(CURLMsg, data.result));

// Compares only the underlying types: an enum of ours declared unsigned passes only when the
// header's enum is unsigned too.
template <class Ours, class Theirs>
constexpr bool SameEnum() {
  return std::is_same_v<std::underlying_type_t<Ours>, std::underlying_type_t<Theirs>>;
}
// One assertion covers all seven enums, so a failure points to this line rather than to a single
// enum.
static_assert(SameEnum<Code, CURLcode>() && SameEnum<MCode, CURLMcode>() &&
              SameEnum<UCode, CURLUcode>() && SameEnum<UPart, CURLUPart>() &&
              SameEnum<Option, CURLoption>() && SameEnum<Info, CURLINFO>() &&
              SameEnum<MsgKind, CURLMSG>());

// Both sides are cast to long so that scoped enums, plain enums and integer constants compare
// alike; the header's constant name becomes the message of a failing assertion.
#define QOR_SAME_VALUE(ours, theirs) \
  static_assert(static_cast<long>(ours) == static_cast<long>(theirs), #theirs)
QOR_SAME_VALUE(Code::kOk, CURLE_OK);
QOR_SAME_VALUE(Code::kCouldntResolveProxy, CURLE_COULDNT_RESOLVE_PROXY);
QOR_SAME_VALUE(Code::kCouldntResolveHost, CURLE_COULDNT_RESOLVE_HOST);
QOR_SAME_VALUE(Code::kCouldntConnect, CURLE_COULDNT_CONNECT);
QOR_SAME_VALUE(Code::kWriteError, CURLE_WRITE_ERROR);
QOR_SAME_VALUE(Code::kOperationTimedOut, CURLE_OPERATION_TIMEDOUT);
QOR_SAME_VALUE(MCode::kOk, CURLM_OK);
QOR_SAME_VALUE(UCode::kOk, CURLUE_OK);
QOR_SAME_VALUE(UPart::kUrl, CURLUPART_URL);
QOR_SAME_VALUE(UPart::kScheme, CURLUPART_SCHEME);
QOR_SAME_VALUE(UPart::kHost, CURLUPART_HOST);
QOR_SAME_VALUE(UPart::kPort, CURLUPART_PORT);
QOR_SAME_VALUE(MsgKind::kDone, CURLMSG_DONE);
QOR_SAME_VALUE(Option::kWriteData, CURLOPT_WRITEDATA);
QOR_SAME_VALUE(Option::kUrl, CURLOPT_URL);
QOR_SAME_VALUE(Option::kProxy, CURLOPT_PROXY);
QOR_SAME_VALUE(Option::kErrorBuffer, CURLOPT_ERRORBUFFER);
QOR_SAME_VALUE(Option::kWriteFunction, CURLOPT_WRITEFUNCTION);
QOR_SAME_VALUE(Option::kPostFields, CURLOPT_POSTFIELDS);
QOR_SAME_VALUE(Option::kHttpHeader, CURLOPT_HTTPHEADER);
QOR_SAME_VALUE(Option::kHeaderData, CURLOPT_HEADERDATA);
QOR_SAME_VALUE(Option::kCustomRequest, CURLOPT_CUSTOMREQUEST);
QOR_SAME_VALUE(Option::kNoBody, CURLOPT_NOBODY);
QOR_SAME_VALUE(Option::kFollowLocation, CURLOPT_FOLLOWLOCATION);
QOR_SAME_VALUE(Option::kHeaderFunction, CURLOPT_HEADERFUNCTION);
QOR_SAME_VALUE(Option::kHttpGet, CURLOPT_HTTPGET);
QOR_SAME_VALUE(Option::kNoSignal, CURLOPT_NOSIGNAL);
QOR_SAME_VALUE(Option::kPostFieldSizeLarge, CURLOPT_POSTFIELDSIZE_LARGE);
QOR_SAME_VALUE(Option::kConnectTimeoutMs, CURLOPT_CONNECTTIMEOUT_MS);
QOR_SAME_VALUE(Option::kNoProxy, CURLOPT_NOPROXY);
QOR_SAME_VALUE(Option::kLowSpeedLimit, CURLOPT_LOW_SPEED_LIMIT);
QOR_SAME_VALUE(Option::kLowSpeedTime, CURLOPT_LOW_SPEED_TIME);
QOR_SAME_VALUE(Option::kUnixSocketPath, CURLOPT_UNIX_SOCKET_PATH);
QOR_SAME_VALUE(Option::kSuppressConnectHeaders, CURLOPT_SUPPRESS_CONNECT_HEADERS);
QOR_SAME_VALUE(Option::kProtocolsStr, CURLOPT_PROTOCOLS_STR);
QOR_SAME_VALUE(Info::kEffectiveUrl, CURLINFO_EFFECTIVE_URL);
QOR_SAME_VALUE(Info::kRedirectUrl, CURLINFO_REDIRECT_URL);
QOR_SAME_VALUE(Info::kConnectTimeT, CURLINFO_CONNECT_TIME_T);
QOR_SAME_VALUE(Info::kPretransferTimeT, CURLINFO_PRETRANSFER_TIME_T);
// Plain constants are checked too: the global init flags, the URL flag, and the error buffer size
// that a buffer passed with kErrorBuffer must have.
QOR_SAME_VALUE(kGlobalAll, CURL_GLOBAL_ALL);
QOR_SAME_VALUE(kUrlDefaultPort, CURLU_DEFAULT_PORT);
QOR_SAME_VALUE(kErrorSize, CURL_ERROR_SIZE);
#undef QOR_SAME_VALUE

// With RTLD_NOLOAD, dlopen returns a handle only if the library is already in the process and
// never loads it; dlclose drops the reference that handle added.
bool CurlLoaded() {
  void* lib = ::dlopen(kSoname, RTLD_NOW | RTLD_NOLOAD);
  if (lib != nullptr) ::dlclose(lib);
  return lib != nullptr;
}

TEST(CurlApi, TheLibraryIsLoadedByTheFirstRequestNotByAClient) {
  // In a process of its own, where no earlier test has loaded it.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The exit codes tell the failing step apart. 2 means curl was loaded before anything ran, 3
  // means making or copying a Client loaded it, and 4 means the request did not. std::_Exit skips
  // static destructors in the child.
  EXPECT_EXIT(
      {
        if (CurlLoaded()) std::_Exit(2);
        Client client;
        Client copy = client;
        if (CurlLoaded()) std::_Exit(3);
        (void)copy.Get(Context::Background(), "http://127.0.0.1:1/");
        std::_Exit(CurlLoaded() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CurlApi, ALibraryThatCannotBeLoadedIsNamedInTheError) {
  // The file cannot be found, and the message gives the fixed prefix followed by the loader's
  // error naming the file.
  auto missing = Open("libqor-no-such-curl.so.4");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(),
              ::testing::StartsWith("cannot load libcurl (package libcurl4): libqor-no-such-curl.so.4"));

  // A library of another kind lacks the calls: the first missing one is named.
  auto wrong = Open("libc.so.6");
  ASSERT_FALSE(wrong.has_value());
  // libc loads but lacks every curl call, and curl_global_init is the first one Resolve asks for.
  EXPECT_THAT(wrong.error().Message(), ::testing::HasSubstr("curl_global_init"));

  // This half needs the real libcurl installed. A second Load returns the same table pointer,
  // because the result is built only once.
  auto loaded = Load();
  ASSERT_TRUE(loaded.has_value()) << ErrText(loaded);
  EXPECT_EQ(*loaded, *Load());
}

}  // namespace
}  // namespace qor::http::curl
