#include "internal/mcpserver/input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <istream>
#include <sstream>
#include <string>
#include <utility>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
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

// Serves a server with one tool, "wait", from fd through a watch on it. The
// tool says it started, then waits up to two minutes for its context to end;
// it answers "waited" when it is not cancelled within `work`.
struct WaitingServer {
  std::promise<void> started;
  std::ostringstream out;
  std::future<Status> served;

  WaitingServer(int fd, HangupWatch* watch, Duration work) {
    served = std::async(std::launch::async, [this, fd, watch, work]() -> Status {
      QOR_ASSIGN_OR_RETURN(auto buf, ContextInput::Open(fd, Context::Background()));
      std::istream in(buf.get());
      Server s({"qor", "qorvane", "1"}, "");
      s.WatchInput(watch);
      bool told = false;
      s.AddTool<NoMembers, JsonObject>({"wait", "waits for its context", {}},
                                       [&](const Context& tctx, const NoMembers&) -> Result<JsonObject> {
                                         if (!std::exchange(told, true)) started.set_value();
                                         if (tctx.SleepFor(work)) return JsonObject{Json{{"said", "waited"}}};
                                         return Fail(tctx.Err().error());
                                       });
      return s.Serve(Context::Background(), in, out);
    });
  }
};

const std::string kWaitCall = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait"}})" "\n";

// A client that closes its side while a tool runs ends it at once (a query
// is interrupted), and serving stops without waiting for the tool's end.
TEST(HangupWatch, ClosingTheInputCancelsTheRunningTool) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  auto watch = HangupWatch::Start(pipe->read.Get());
  ASSERT_TRUE(watch) << ErrText(watch);
  WaitingServer s(pipe->read.Get(), watch->get(), std::chrono::minutes(2));
  ASSERT_EQ(::write(pipe->write.Get(), kWaitCall.data(), kWaitCall.size()), ssize_t(kWaitCall.size()));
  ASSERT_EQ(s.started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the tool never started";
  pipe->write.Reset();  // the client leaves
  ASSERT_EQ(s.served.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "serving went on for 30 s after the client closed its input";
  EXPECT_TRUE(s.served.get());
  // What the tool said as it was cancelled still went out.
  EXPECT_NE(s.out.str().find(R"("id":7)"), std::string::npos) << s.out.str();
  EXPECT_NE(s.out.str().find("context canceled"), std::string::npos) << s.out.str();
}

// A client that hangs up while one of the requests it sent at once is at
// work has left: that one is cancelled, nothing it sent after it is
// answered (the rest of a batch included), and serving ends at once.
TEST(HangupWatch, HangingUpWhileOneRunsLeavesTheRequestsAfterItUnanswered) {
  const std::string wait(TrimSpace(kWaitCall));
  const std::string ping = R"({"jsonrpc":"2.0","id":8,"method":"ping"})";
  const std::string list = R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})";
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"one a line", wait + "\n" + ping + "\n" + list + "\n"},
      {"a batch, then a line", "[" + wait + "," + ping + "]\n" + list + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = MakePipe();
    ASSERT_TRUE(pipe);
    auto watch = HangupWatch::Start(pipe->read.Get());
    ASSERT_TRUE(watch) << ErrText(watch);
    WaitingServer s(pipe->read.Get(), watch->get(), std::chrono::minutes(2));
    ASSERT_EQ(::write(pipe->write.Get(), c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
    ASSERT_EQ(s.started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the tool never started";
    pipe->write.Reset();
    ASSERT_EQ(s.served.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "serving went on for 30 s after the client closed its input";
    EXPECT_TRUE(s.served.get());
    const std::string said = s.out.str();
    EXPECT_NE(said.find("context canceled"), std::string::npos) << said;
    EXPECT_EQ(said.find(R"("id":8)"), std::string::npos) << said;
    EXPECT_EQ(said.find(R"("id":9)"), std::string::npos) << said;
  }
}

// A script that writes its requests and closes before they run has each of
// them answered in full.
TEST(HangupWatch, RequestsWrittenBeforeTheCloseAreAnswered) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  auto watch = HangupWatch::Start(pipe->read.Get());
  ASSERT_TRUE(watch) << ErrText(watch);
  const std::string two = kWaitCall + kWaitCall;
  ASSERT_EQ(::write(pipe->write.Get(), two.data(), two.size()), ssize_t(two.size()));
  pipe->write.Reset();
  WaitingServer s(pipe->read.Get(), watch->get(), std::chrono::milliseconds(300));
  ASSERT_EQ(s.served.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "serving did not end";
  EXPECT_TRUE(s.served.get());
  const std::string said = s.out.str();
  EXPECT_EQ(said.find("context canceled"), std::string::npos) << said;
  size_t n = 0;
  for (size_t at = said.find("waited"); at != std::string::npos; at = said.find("waited", at + 1)) ++n;
  EXPECT_EQ(n, 4u) << said;  // each answer says it twice: as text and as structure
}

// A watch over a descriptor that does not hang up waits quietly and ends
// with its owner; one armed when the client is already gone is not armed.
TEST(HangupWatch, EndsWithItsOwnerAndIsNotArmedOnceTheClientIsGone) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  bool cancelled = false;
  {
    auto watch = HangupWatch::Start(pipe->read.Get());
    ASSERT_TRUE(watch) << ErrText(watch);
    EXPECT_TRUE((*watch)->Arm([&] { cancelled = true; }));
    std::string data = "pending\n";
    ASSERT_EQ(::write(pipe->write.Get(), data.data(), data.size()), ssize_t(data.size()));
    (*watch)->Disarm();
    pipe->write.Reset();
    EXPECT_FALSE((*watch)->Arm([&] { cancelled = true; }));
  }  // joined here
  EXPECT_FALSE(cancelled);
}

}  // namespace
}  // namespace qor::mcpserver
