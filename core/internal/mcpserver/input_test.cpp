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

}  // namespace
}  // namespace qor::mcpserver
