// `qor mcp`: the process an AI client starts to read the recorded data over
// its standard input and output.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "cmd/qor/root.hpp"
#include "internal/mcpserver/input.hpp"
#include "internal/mcpserver/mcpserver.hpp"
#include "internal/paths/paths.hpp"

namespace qor::cmd {

void NewMCPCmd(Tree& t) {
  CLI::App* cmd =
      t.Root().add_subcommand("mcp", "Serve the collected data to an MCP client over stdio");
  cmd->footer(
      "Starts a Model Context Protocol server on standard input and output for AI clients such as "
      "Claude Desktop, Claude Code and Cursor. Register it in the client's configuration:\n"
      "\n"
      "  {\"mcpServers\": {\"qor\": {\"command\": \"qor\", \"args\": [\"mcp\"]}}}\n"
      "\n"
      "It reads the database through a read-only connection, works whether or not the tracker is "
      "running, and never returns screenshots. The agent can change settings only through the "
      "running app, and only when the user allows it ([mcp] allow_changes).");
  Globals* g = &t.G();
  t.SetAction(cmd, [g](const Context& ctx) -> Status {
    QOR_ASSIGN_OR_RETURN(auto dirs, g->dirs());
    paths::Dirs d{dirs.first, dirs.second};
    // Standard input ends the session when the client closes it (a tool at
    // work then is cancelled), or when a signal ends ctx; standard output
    // carries only the protocol.
    QOR_ASSIGN_OR_RETURN(auto hangup, mcpserver::HangupWatch::Start(STDIN_FILENO));
    QOR_ASSIGN_OR_RETURN(auto input, mcpserver::ContextInput::Open(STDIN_FILENO, ctx));
    std::istream in(input.get());
    return mcpserver::Run(ctx, d, VersionString(), in, std::cout, hangup.get());
  });
}

}  // namespace qor::cmd
