// The pinned catalogue of what the built-in engine can install: the llama.cpp
// builds of engines.toml and the vision models of models.toml, both carried
// inside the program. Every size and SHA-256 in it is checked after a
// download.
//
// A Catalog is read-only once LoadCatalog has made it; any number of threads
// may read it. Each LoadCatalog call builds a new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/engine/hardware.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"

namespace qor::engine {

// One archive of a build.
struct EngineAsset {
  std::string Asset;  // file name of the archive
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hexadecimal digits

  bool operator==(const EngineAsset&) const = default;
};

// One llama.cpp build.
struct Engine {
  std::string OS;       // "darwin", "linux", "windows"
  std::string Arch;     // "amd64", "arm64"
  std::string Variant;  // "cpu", "vulkan", "metal", "cuda", "rocm"
  std::string Asset;    // the release archive (".tar.gz" or ".zip")
  int64_t Size = 0;
  std::string SHA256;
  std::vector<EngineAsset> Extra;  // further archives unpacked beside llama-server

  // The main archive first, then Extra in order.
  std::vector<EngineAsset> Assets() const;
  int64_t TotalSize() const;

  bool operator==(const Engine&) const = default;
};

// One file of a model.
struct File {
  std::string Name;  // a plain file name
  int64_t Size = 0;
  std::string SHA256;

  bool operator==(const File&) const = default;
};

struct Model {
  std::string ID;  // ai.bundled.model's value and the name of its folder under models
  std::string Title;
  std::string License;
  std::string Repo;      // owner/name on the model hub
  std::string Revision;  // the commit both files are taken from
  int64_t MinRAMGB = 0;  // 0 = any machine
  bool NeedsAccelerator = false;
  File GGUF;    // the quantised weights
  File MMProj;  // the projector that lets the model read images

  // GGUF.Size + MMProj.Size.
  int64_t TotalSize() const;

  bool operator==(const Model&) const = default;
};

struct Catalog {
  std::vector<engine::Model> Models;  // best first
  std::string EngineTag;              // the release every build belongs to
  std::string EngineBaseURL;          // no trailing "/"
  std::vector<engine::Engine> Engines;

  // The build for variant ("" or "auto" picks one) on hw's system and
  // architecture, as a copy; an error naming them when none fits.
  Result<engine::Engine> ResolveEngine(std::string_view variant, const Hardware& hw) const;
  // The model "auto" picks: the first that fits hw, else the last one.
  engine::Model Recommend(const Hardware& hw) const;
  // The model with exactly this id, if any.
  std::optional<engine::Model> Model(std::string_view id) const;

 private:
  friend Result<Catalog> ParseCatalog(std::string_view models_toml, std::string_view engines_toml);
  // The first problem found, in a fixed order.
  Status validate() const;
};

// Whether a checksum or revision is the all-zero placeholder that stands in
// for a published value not filled in yet.
bool IsPlaceholder(std::string_view digits);

// The catalogue carried in the program.
Result<Catalog> LoadCatalog();
// Decodes both files (keys no field names are ignored, a wrongly typed value
// is an error) and validates the result.
Result<Catalog> ParseCatalog(std::string_view models_toml, std::string_view engines_toml);

// The TOML keys, "extra" left out when empty.
OrderedJson ToJSON(const Engine& e);
OrderedJson ToJSON(const Model& m);

}  // namespace qor::engine
