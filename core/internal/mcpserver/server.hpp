// The Model Context Protocol over newline-delimited JSON-RPC 2.0: one
// message a line in, one answer a line out, nothing else on the output.
// The server offers tools only.
//
// Threads: tools are registered before serving starts; Serve handles one
// message at a time on the caller's thread, so handlers never run at once.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/mcpserver/input.hpp"
#include "internal/mcpserver/record.hpp"
#include "internal/mcpserver/schema.hpp"

namespace qor::mcpserver {

// The protocol versions this server speaks, newest first. A client asking
// for one of them gets it; any other request gets the newest.
const std::vector<std::string>& ProtocolVersions();

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct Implementation {
  std::string Name;
  std::string Title;
  std::string Version;
};

// Hints for the client; an unset hint is left out.
struct Annotations {
  std::optional<bool> ReadOnlyHint;
  std::optional<bool> DestructiveHint;
  std::optional<bool> IdempotentHint;
  std::optional<bool> OpenWorldHint;
};

struct ToolInfo {
  std::string Name;
  std::string Description;
  mcpserver::Annotations Annotations;
};

// A registered tool. Call gets arguments that passed Check against Input;
// its result is checked against Output, when there is one, before it goes
// out, and must be a JSON object either way.
struct Tool {
  ToolInfo Info;
  Shape Input;
  std::optional<Shape> Output;  // none: no output schema
  std::function<Result<OrderedJson>(const Context&, const Json& arguments)> Call;
};

class Server {
 public:
  Server(Implementation impl, std::string instructions);

  // Tools are listed in the order they are added.
  void AddTool(Tool tool);

  // A tool over described records: In is decoded from the arguments, Out is
  // encoded as the result and gives the output schema. An Out of JsonObject
  // declares no output schema and passes the handler's object through.
  template <class In, class Out>
  void AddTool(ToolInfo info, std::function<Result<Out>(const Context&, const In&)> handler) {
    Tool t;
    t.Info = std::move(info);
    t.Input = ShapeOf<In>();
    if constexpr (!std::same_as<Out, JsonObject>) t.Output = ShapeOf<Out>();
    t.Call = [handler = std::move(handler)](const Context& ctx,
                                            const Json& arguments) -> Result<OrderedJson> {
      In in{};
      FromValue(arguments, in);
      QOR_ASSIGN_OR_RETURN(Out out, handler(ctx, in));
      return ToValue(out);
    };
    AddTool(std::move(t));
  }

  const std::vector<Tool>& Tools() const { return tools_; }

  // Answers one message (a line without its line feed). Notifications and
  // responses get no answer.
  std::optional<std::string> Handle(const Context& ctx, std::string_view line);

  // Reads messages from in and writes the answers to out until the end of
  // in, the end of ctx (seen between messages) or a hang-up of the client
  // while a message is at work. A line longer than
  // kMaxLine is not kept: it is read to its end and answered with a parse
  // error. Fails only when out cannot be written.
  Status Serve(const Context& ctx, std::istream& in, std::ostream& out);

  // A watch on the input that Serve arms for each message it handles, so
  // that the client hanging up cancels the one at work and ends serving
  // after its answer; none by default. The watch must outlive serving.
  void WatchInput(HangupWatch* watch) { watch_ = watch; }

  static constexpr size_t kMaxLine = 8 << 20;

 private:
  OrderedJson Dispatch(const Context& ctx, const Json& message, bool& answer);
  Result<OrderedJson> Initialize(const Json& params);
  OrderedJson ListTools() const;
  Result<OrderedJson> CallTool(const Context& ctx, const Json& params);
  Result<OrderedJson> CallChecked(const Context& ctx, const Tool& tool, const Json& arguments);

  Implementation impl_;
  std::string instructions_;
  std::vector<Tool> tools_;
  HangupWatch* watch_ = nullptr;
};

}  // namespace qor::mcpserver
