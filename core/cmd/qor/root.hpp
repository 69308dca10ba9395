// The qor command tree: root, persistent flags and what every command shares.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/log.hpp"

namespace CLI {
class App;
}

namespace qor::cmd {

// Values of the persistent flags; empty when not given.
struct Globals {
  std::string configDir;
  std::string dataDir;
  std::string logLevel;

  // Sets QOR_CONFIG_DIR / QOR_DATA_DIR from the flags, then resolves the
  // default directories (which read those variables).
  Result<std::pair<std::string, std::string>> dirs() const;
  // A stderr logger at --log-level, or def when the flag is empty or unknown.
  log::Logger logger(log::Level def) const;
};

// The exit status of an error that carries it (Error::WithPayload); main
// exits 1 for any other error.
struct ExitStatus {
  int code = 1;
};
// emit's status when the database, not the observation, failed (it could not
// be opened, or did not store a sound observation: a full disk, an I/O error,
// a lock held past the busy wait): EX_TEMPFAIL of sysexits.h, so that a
// script keeps the observation and sends it again.
inline constexpr int kExitStoreFailed = 75;

// A command's action; it gets the process's cancellation context.
using Action = std::function<Status(const Context&)>;

class Tree {
 public:
  Tree();
  ~Tree();
  CLI::App& Root();
  Globals& G() { return globals_; }
  // Registers the action run when `app` is the command chosen.
  void SetAction(CLI::App* app, Action action);
  // Parses argv and runs the chosen command. Help requests print the help and
  // succeed. Parser refusals come back as errors.
  Status Run(const Context& ctx, int argc, char** argv);

 private:
  std::unique_ptr<CLI::App> root_;
  Globals globals_;
  std::vector<std::pair<CLI::App*, Action>> actions_;
};

// Builds the whole tree.
std::unique_ptr<Tree> NewRoot();

std::string VersionString();
// The version command's line, also printed for --version:
// "qor <version> (<os>/<arch>, <toolchain>)\n".
std::string VersionLine();

// Indented JSON (two spaces) with a final line break, <>& escaped.
Status PrintJSON(FILE* out, const OrderedJson& value);

// The command constructors, each adding itself to the root.
void NewVersionCmd(Tree& t);
void NewServeCmd(Tree& t);
void NewAICmd(Tree& t);
void NewCaptureCmd(Tree& t);
void NewEmitCmd(Tree& t);
void NewGnomeExtensionCmd(Tree& t);
void NewMCPCmd(Tree& t);
void NewDoctorCmd(Tree& t);
void NewEvalCmd(Tree& t);

// The extra object of emit: --extra, then each --field as a string member.
Result<std::string> MergeExtra(const std::string& extra, const std::vector<std::string>& fields);

}  // namespace qor::cmd
