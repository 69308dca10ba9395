#include "internal/mcpserver/input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <istream>
#include <sstream>
#include <string>

#include "internal/base/json.hpp"
#include "internal/mcpserver/server.hpp"

namespace qor::mcpserver {
namespace {

// Serves a bare server from the read end of a pipe on another thread.
std::future<Status> ServeFrom(int fd, const Context& ctx, std::ostringstream& out) {
  return std::async(std::launch::async, [fd, ctx, &out]() -> Status {
    QOR_ASSIGN_OR_RETURN(auto buf, ContextInput::Open(fd, ctx));
    std::istream in(buf.get());
    Server s({"qor", "qorvane", "1"}, "");
    return s.Serve(ctx, in, out);
  });
}

TEST(ContextInput, ServingEndsWhenTheWriterCloses) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  std::ostringstream out;
  auto served = ServeFrom(pipe->read.Get(), Context::Background(), out);
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(pipe->write.Get(), line.data(), line.size()), ssize_t(line.size()));
  pipe->write.Reset();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_EQ(out.str(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

TEST(ContextInput, ServingEndsWithTheContextWhileNothingArrives) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::ostringstream out;
  auto served = ServeFrom(pipe->read.Get(), ctx, out);
  // The writer stays open: only the context can end the wait.
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_EQ(out.str(), "");
}

// A client that closes its side while a tool runs ends the session at
// once: the tool's context ends (a query is interrupted), and serving stops
// without waiting for the tool's own end.
TEST(HangupWatch, ClosingTheInputCancelsTheRunningTool) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  auto [session, end_session] = WithCancel(Context::Background());
  auto watch = HangupWatch::Start(pipe->read.Get(), end_session);
  ASSERT_TRUE(watch) << ErrText(watch);

  std::promise<void> started;
  std::ostringstream out;
  auto served = std::async(std::launch::async, [&, fd = pipe->read.Get(), ctx = session]() -> Status {
    QOR_ASSIGN_OR_RETURN(auto buf, ContextInput::Open(fd, ctx));
    std::istream in(buf.get());
    Server s({"qor", "qorvane", "1"}, "");
    s.AddTool<NoMembers, JsonObject>({"wait", "waits for its context", {}},
                                     [&](const Context& tctx, const NoMembers&) -> Result<JsonObject> {
                                       started.set_value();
                                       // Without the watch this waits for good; the test's own
                                       // bound below ends it then.
                                       if (tctx.SleepFor(std::chrono::minutes(2))) {
                                         return Fail("the tool's context never ended");
                                       }
                                       return Fail(tctx.Err().error());
                                     });
    return s.Serve(ctx, in, out);
  });
  std::string line = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait"}})" "\n";
  ASSERT_EQ(::write(pipe->write.Get(), line.data(), line.size()), ssize_t(line.size()));
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the tool never started";
  pipe->write.Reset();  // the client leaves
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "serving went on for 30 s after the client closed its input";
  EXPECT_TRUE(served.get());
  EXPECT_TRUE(session.Done());
  // What the tool said as it was cancelled still went out.
  EXPECT_NE(out.str().find(R"("id":7)"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("context canceled"), std::string::npos) << out.str();
}

// A watch over a descriptor that does not hang up waits quietly and ends
// with its owner.
TEST(HangupWatch, EndsWithItsOwnerWhileTheInputStaysOpen) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  bool cancelled = false;
  {
    auto watch = HangupWatch::Start(pipe->read.Get(), [&] { cancelled = true; });
    ASSERT_TRUE(watch) << ErrText(watch);
    std::string data = "pending\n";
    ASSERT_EQ(::write(pipe->write.Get(), data.data(), data.size()), ssize_t(data.size()));
  }  // joined here
  EXPECT_FALSE(cancelled);
}

}  // namespace
}  // namespace qor::mcpserver
