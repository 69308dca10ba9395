/*
 * Builds a throw-away session under one temporary root and points this process's environment at
 * it. Start makes home, data, config and schemas folders, then writes and compiles a schema
 * holding the shell's two extension keys so gsettings can use them on the keyfile backend. It then
 * sets the variables through Set, which records each variable's value from before the session. The
 * destructor puts every recorded variable back, unsetting those that were absent, and then deletes
 * the root.
 */
#include "testing/gnome/session_env.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/base/context.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"

namespace qor::gnometest {
namespace {

constexpr const char* kSchema = R"(<schemalist>
  <schema id="org.gnome.shell" path="/org/gnome/shell/">
    <key name="enabled-extensions" type="as"><default>[]</default></key>
    <key name="disable-user-extensions" type="b"><default>false</default></key>
  </schema>
</schemalist>
)";

}  // namespace

// Each early Fail destroys env, whose destructor removes whatever was already made under root_ and
// restores any variable already set.
Result<std::unique_ptr<SessionEnv>> SessionEnv::Start() {
  std::unique_ptr<SessionEnv> env(new SessionEnv());
  std::string tmpl = (std::filesystem::temp_directory_path() / "qor-session-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SysError("mkdtemp", tmpl, errno));
  env->root_ = tmpl;
  env->home_ = JoinPath(tmpl, "home");
  env->data_home_ = JoinPath(tmpl, "data");
  std::string config = JoinPath(tmpl, "config");
  std::string schemas = JoinPath(tmpl, "schemas");
  // config and schemas are kept only as locals; afterwards they are reached through the variables
  // that name them.
  for (const auto& dir : {env->home_, env->data_home_, config, schemas}) {
    QOR_RETURN_IF_ERROR(MakeDirs(dir));
  }
  QOR_RETURN_IF_ERROR(WriteFile(JoinPath(schemas, "org.gnome.shell.gschema.xml"), kSchema, 0600));
  // glib-compile-schemas writes its compiled output into the schemas folder itself, which is the
  // folder GSETTINGS_SCHEMA_DIR names below.
  auto compiled =
      childproc::Run(Context::Background(), {.path = "glib-compile-schemas", .args = {schemas}});
  if (!compiled) return Fail(compiled.error());
  if (!compiled->status.Success()) {
    return Fail(fmt::format("glib-compile-schemas: {}", TrimSpace(compiled->err)));
  }

  env->Set("HOME", env->home_);
  env->Set("XDG_DATA_HOME", env->data_home_);
  env->Set("XDG_CONFIG_HOME", config);
  env->Set("GSETTINGS_BACKEND", "keyfile");
  env->Set("GSETTINGS_SCHEMA_DIR", schemas);
  // Nothing of the real login may leak in: a bus nobody listens on.
  env->Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + JoinPath(tmpl, "no-bus"));
  return env;
}

SessionEnv::~SessionEnv() {
  // saved_ holds exactly the names passed to Set, so only variables this session touched are
  // restored.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

void SessionEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first Set of a name records the old value, so HOME set twice still restores the real
  // HOME rather than the first temporary one.
  if (!saved_.contains(name)) {
    const char* old = ::getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

Result<std::string> SessionEnv::Gsettings(const std::vector<std::string>& args) {
  QOR_ASSIGN_OR_RETURN(auto out,
                       childproc::Run(Context::Background(), {.path = "gsettings", .args = args}));
  if (!out.status.Success()) return Fail(fmt::format("gsettings: {}", TrimSpace(out.err)));
  // Failure carries gsettings's trimmed stderr; success trims stdout, so "['a']\n" comes back as
  // "['a']".
  return std::string(TrimSpace(out.out));
}

}  // namespace qor::gnometest
