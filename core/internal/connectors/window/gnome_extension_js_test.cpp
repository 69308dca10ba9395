// The extension cannot run inside a real GNOME Shell here, so node checks its
// syntax and drives it with stand-ins for the shell's modules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/connectors/window/gnome_extension.hpp"

namespace qor::window {
namespace {

// `import X from 'gi://Gio';` → `const X = globalThis.__gnome["Gio"];`, the
// key being the last part of the module's name without ".js". Any other
// import is left alone, so node refuses an import we did not expect.
Result<std::string> StubImports(std::string_view js) {
  std::string out;
  for (const auto& line : Split(js, "\n")) {
    size_t from = line.find(" from '");
    bool gnome = StartsWith(line, "import ") && from != std::string::npos &&
                 (line.find("'gi://") != std::string::npos ||
                  line.find("'resource://") != std::string::npos);
    if (!gnome) {
      out += line + "\n";
      continue;
    }
    std::string binding = line.substr(7, from - 7);
    if (StartsWith(binding, "* as ")) binding = binding.substr(5);
    size_t end = line.rfind('\'');
    std::string module = line.substr(from + 7, end - from - 7);
    module = module.substr(module.find_last_of("/") + 1);
    if (EndsWith(module, ".js")) module.resize(module.size() - 3);
    out += "const " + binding + " = globalThis.__gnome[\"" + module + "\"];\n";
  }
  return out;
}

Result<childproc::Output> Node(const std::vector<std::string>& args) {
  return childproc::Run(Context::Background(), {.path = "node", .args = args});
}

TEST(GnomeExtensionJS, SyntaxAndBehaviour) {
  const char* src = std::getenv("QOR_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const embed::File* js = embed::Find(GnomeExtensionFiles(), "extension.js");
  ASSERT_NE(js, nullptr);

  std::string tmpl = (std::filesystem::temp_directory_path() / "qor-extjs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string module = tmpl + "/extension.mjs";
  auto stubbed = StubImports(js->data);
  ASSERT_TRUE(stubbed.has_value());
  EXPECT_EQ(stubbed->find("import "), std::string::npos) << "every import is a GNOME one";
  ASSERT_TRUE(WriteFile(module, *stubbed, 0600));

  auto check = Node({"--check", module});
  ASSERT_TRUE(check.has_value()) << check.error().Message() << " (is node installed?)";
  EXPECT_TRUE(check->status.Success()) << check->err;

  auto run =
      Node({std::string(src) + "/core/internal/connectors/window/testdata/extension_harness.mjs",
            module, tmpl});
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_TRUE(run->status.Success()) << run->out << run->err;
  EXPECT_EQ(TrimSpace(run->out), "ok");

  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace qor::window
