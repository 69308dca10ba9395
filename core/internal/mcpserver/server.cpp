#include "internal/mcpserver/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <new>
#include <ostream>

#include "internal/base/text.hpp"

namespace qor::mcpserver {
namespace {

// The code of a protocol error, carried by the Error of a failed request.
struct RpcCode {
  int code;
};

Error RpcError(int code, std::string message) {
  return Error::WithPayload(std::move(message), RpcCode{code});
}

OrderedJson ErrorAnswer(const Json& id, int code, const std::string& message) {
  OrderedJson a = OrderedJson::object();
  a["jsonrpc"] = "2.0";
  a["id"] = OrderedJson(id);
  a["error"] = OrderedJson{{"code", code}, {"message", message}};
  return a;
}

OrderedJson ResultAnswer(const Json& id, OrderedJson result) {
  OrderedJson a = OrderedJson::object();
  a["jsonrpc"] = "2.0";
  a["id"] = OrderedJson(id);
  a["result"] = std::move(result);
  return a;
}

// A tool result for the client: one text block of the JSON and, on success,
// the same object as structured content.
OrderedJson ToolResult(const OrderedJson& out) {
  OrderedJson r = OrderedJson::object();
  r["content"] = OrderedJson::array({OrderedJson{{"type", "text"}, {"text", DumpJSON(out)}}});
  r["structuredContent"] = out;
  return r;
}

OrderedJson ToolError(const std::string& text) {
  OrderedJson r = OrderedJson::object();
  r["content"] = OrderedJson::array({OrderedJson{{"type", "text"}, {"text", text}}});
  r["isError"] = true;
  return r;
}

OrderedJson AnnotationsJSON(const Annotations& a) {
  OrderedJson o = OrderedJson::object();
  if (a.ReadOnlyHint) o["readOnlyHint"] = *a.ReadOnlyHint;
  if (a.DestructiveHint) o["destructiveHint"] = *a.DestructiveHint;
  if (a.IdempotentHint) o["idempotentHint"] = *a.IdempotentHint;
  if (a.OpenWorldHint) o["openWorldHint"] = *a.OpenWorldHint;
  return o;
}

bool ValidID(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

}  // namespace

const std::vector<std::string>& ProtocolVersions() {
  static const std::vector<std::string> versions{"2025-11-25", "2025-06-18", "2025-03-26",
                                                 "2024-11-05"};
  return versions;
}

Server::Server(Implementation impl, std::string instructions)
    : impl_(std::move(impl)), instructions_(std::move(instructions)) {}

void Server::AddTool(Tool tool) { tools_.push_back(std::move(tool)); }

Result<OrderedJson> Server::Initialize(const Json& params) {
  if (!params.is_object() || !params.contains("protocolVersion") ||
      !params["protocolVersion"].is_string()) {
    return Fail(RpcError(kInvalidParams, "initialize: protocolVersion must be a string"));
  }
  const auto& versions = ProtocolVersions();
  std::string asked = params["protocolVersion"].get<std::string>();
  bool known = std::find(versions.begin(), versions.end(), asked) != versions.end();

  OrderedJson r = OrderedJson::object();
  r["protocolVersion"] = known ? asked : versions.front();
  r["capabilities"] = OrderedJson{{"tools", OrderedJson{{"listChanged", false}}}};
  OrderedJson info = OrderedJson::object();
  info["name"] = impl_.Name;
  if (!impl_.Title.empty()) info["title"] = impl_.Title;
  info["version"] = impl_.Version;
  r["serverInfo"] = std::move(info);
  if (!instructions_.empty()) r["instructions"] = instructions_;
  return r;
}

OrderedJson Server::ListTools() const {
  OrderedJson list = OrderedJson::array();
  for (const Tool& t : tools_) {
    OrderedJson o = OrderedJson::object();
    o["name"] = t.Info.Name;
    o["description"] = t.Info.Description;
    o["inputSchema"] = SchemaOf(t.Input);
    if (t.Output) o["outputSchema"] = SchemaOf(*t.Output);
    OrderedJson hints = AnnotationsJSON(t.Info.Annotations);
    if (!hints.empty()) o["annotations"] = std::move(hints);
    list.push_back(std::move(o));
  }
  return OrderedJson{{"tools", std::move(list)}};
}

Result<OrderedJson> Server::CallTool(const Context& ctx, const Json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return Fail(RpcError(kInvalidParams, "tools/call: name must be a string"));
  }
  std::string name = params["name"].get<std::string>();
  auto tool = std::find_if(tools_.begin(), tools_.end(),
                           [&](const Tool& t) { return t.Info.Name == name; });
  if (tool == tools_.end()) return Fail(RpcError(kInvalidParams, "unknown tool " + Quote(name)));

  // Absent arguments are the empty object; anything else must fit the
  // input schema before the handler sees it.
  Json arguments = Json::object();
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) arguments = *it;
  if (auto ok = Check(tool->Input, arguments); !ok) {
    return ToolError("invalid arguments: " + ok.error().Message());
  }
  // A tool that runs out of memory fails alone: its answer is an error and
  // the server goes on with the next request.
  try {
    return CallChecked(ctx, *tool, arguments);
  } catch (const std::bad_alloc&) {
    return ToolError(name + ": out of memory; ask for less (fewer rows, shorter values)");
  }
}

Result<OrderedJson> Server::CallChecked(const Context& ctx, const Tool& tool, const Json& arguments) {
  const std::string& name = tool.Info.Name;
  auto out = tool.Call(ctx, arguments);
  if (!out) return ToolError(out.error().Message());
  // Structured content is an object; with an output schema, exactly that
  // schema's object. A mismatch is this program's fault, reported as such
  // rather than handed to a client that trusts the schema.
  if (!out->is_object()) return ToolError(name + ": the result is not a JSON object");
  if (tool.Output) {
    if (auto ok = Check(*tool.Output, *out); !ok) {
      return ToolError(name +
                       ": the result does not fit its output schema: " + ok.error().Message());
    }
  }
  return ToolResult(*out);
}

OrderedJson Server::Dispatch(const Context& ctx, const Json& message, bool& answer) {
  answer = false;
  if (!message.is_object()) {
    answer = true;
    return ErrorAnswer(nullptr, kInvalidRequest,
                       "invalid request: a message must be a JSON object");
  }
  auto id_it = message.find("id");
  bool has_id = id_it != message.end();
  Json id = has_id && ValidID(*id_it) ? *id_it : Json(nullptr);
  auto method_it = message.find("method");
  if (method_it == message.end()) {
    // A response to a request of ours; this server sends none.
    if (message.contains("result") || message.contains("error")) return nullptr;
    answer = true;
    return ErrorAnswer(id, kInvalidRequest, "invalid request: no method");
  }
  if (message.value("jsonrpc", Json()) != "2.0" || !method_it->is_string() ||
      (has_id && !ValidID(*id_it))) {
    answer = true;
    return ErrorAnswer(id, kInvalidRequest,
                       "invalid request: want JSON-RPC 2.0 with a text method and id");
  }
  const std::string method = method_it->get<std::string>();
  // Notifications (initialized, cancelled, any other) are never answered.
  if (!has_id) return nullptr;
  answer = true;

  Json params = message.value("params", Json::object());
  Result<OrderedJson> r;
  if (method == "initialize") {
    r = Initialize(params);
  } else if (method == "ping") {
    r = OrderedJson::object();
  } else if (method == "tools/list") {
    r = ListTools();
  } else if (method == "tools/call") {
    r = CallTool(ctx, params);
  } else {
    r = Fail(RpcError(kMethodNotFound, "method not found: " + Quote(method)));
  }
  if (r) return ResultAnswer(id, std::move(*r));
  const RpcCode* code = r.error().As<RpcCode>();
  return ErrorAnswer(id, code ? code->code : kInvalidParams, r.error().Message());
}

std::optional<std::string> Server::Handle(const Context& ctx, std::string_view line) {
  auto message = ParseJSON(line);
  if (!message)
    return DumpJSON(ErrorAnswer(nullptr, kParseError, "parse error: " + message.error().Message()));

  if (message->is_array()) {
    // A batch (protocol version 2025-03-26): one answer array for the
    // requests in it, none when it held only notifications.
    if (message->empty()) {
      return DumpJSON(ErrorAnswer(nullptr, kInvalidRequest, "invalid request: empty batch"));
    }
    OrderedJson answers = OrderedJson::array();
    for (const Json& m : *message) {
      // A cancelled request ends the session (an interrupt, or the client
      // gone): the rest of the batch is not started.
      if (ctx.Done()) break;
      bool answer = false;
      OrderedJson a = Dispatch(ctx, m, answer);
      if (answer) answers.push_back(std::move(a));
    }
    if (answers.empty()) return std::nullopt;
    try {
      return DumpJSON(answers);
    } catch (const std::bad_alloc&) {
      return DumpJSON(ErrorAnswer(nullptr, kInternalError, "out of memory while writing the answer"));
    }
  }
  bool answer = false;
  OrderedJson a = Dispatch(ctx, *message, answer);
  if (!answer) return std::nullopt;
  try {
    return DumpJSON(a);
  } catch (const std::bad_alloc&) {
    a.erase("result");
    a["error"] = OrderedJson{{"code", kInternalError}, {"message", "out of memory while writing the answer"}};
    return DumpJSON(a);
  }
}

namespace {

// Reads one line without its line feed, keeping at most max bytes of it;
// the rest of a longer line is read and dropped. False at the end of input
// with nothing read.
bool ReadLine(std::istream& in, std::string& line, size_t max, bool& too_long) {
  line.clear();
  too_long = false;
  std::streambuf* sb = in.rdbuf();
  bool any = false;
  for (;;) {
    int c = sb->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return any;
    }
    any = true;
    if (c == '\n') return true;
    if (line.size() < max) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
}

}  // namespace

Status Server::Serve(const Context& ctx, std::istream& in, std::ostream& out) {
  std::string line;
  bool too_long = false;
  while (!ctx.Done() && ReadLine(in, line, kMaxLine, too_long)) {
    std::optional<std::string> answer;
    bool hung_up = false;
    if (too_long) {
      answer = DumpJSON(ErrorAnswer(nullptr, kParseError,
                                    fmt::format("parse error: a message is longer than {} bytes", kMaxLine)));
    } else {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (TrimSpace(line).empty()) continue;
      auto [request, cancel] = WithCancel(ctx);
      const bool armed = watch_ != nullptr && watch_->Arm(cancel);
      answer = Handle(request, line);
      hung_up = armed && watch_->Disarm();
      cancel();
    }
    if (answer) {
      out << *answer << '\n';
      out.flush();
      if (!out) return Fail("write to the client failed");
    }
    // The client left while this request ran: what it had sent after it
    // is not answered.
    if (hung_up) return OK();
  }
  return OK();
}

}  // namespace qor::mcpserver
