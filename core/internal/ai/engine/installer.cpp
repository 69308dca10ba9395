#include "internal/ai/engine/installer.hpp"

namespace qor::engine {

std::unique_ptr<Installer> NewInstaller(paths::Dirs dirs, engine::Catalog catalog,
                                        log::Logger log) {
  std::unique_ptr<Installer> in(new Installer());
  in->Dirs = std::move(dirs);
  in->Catalog = std::move(catalog);
  in->Log = std::move(log);
  return in;
}

Result<engine::Plan> Installer::Plan(const config::Bundled&, const engine::Hardware&) const {
  return Fail(Errorf("not built yet"));
}

int64_t Installer::DownloadSize(const engine::Plan&) const { return 0; }

std::optional<engine::Installed> Installer::Installed(const engine::Plan&) const {
  return std::nullopt;
}

Result<engine::Installed> Installer::Install(const Context&, const InstallProgressFunc&,
                                             const engine::Plan&) {
  return Fail(Errorf("not built yet"));
}

}  // namespace qor::engine
