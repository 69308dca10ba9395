/*
 * Tests the keychain handling of saving and loading config.toml against an in-memory keychain
 * backend. SecretsTest gives each test its own temporary directory and a fresh MemoryBackend,
 * which a ScopedBackend installs for the length of a scope, or replaces with nullptr to turn the
 * keychain off. The tests check the secret-key rule, the naming of unresolved secrets, moving
 * secrets into the keychain and back, the undo of a refused save, the plain-text fallback without
 * a keychain, and the time limits applied when the keychain does not answer. Drain waits until
 * queued keychain changes have landed before a test checks the stored items.
 */
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/keychain/keychain.hpp"
#include "internal/keychain/memory.hpp"

namespace qor::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using keychain::MemoryBackend;
using keychain::ScopedBackend;

// It returns no value for every name, so a load takes secrets only from the file and the keychain.
const Lookup kNoEnv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's, so each test gets its own directory. Because the path is part of
    // each keychain account, tests do not share items.
    char tmpl[] = "/tmp/qor-secrets-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/config.toml";
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The account form that the tests expect the memory backend to use for a secret name in this
  // file's scope.
  std::string Account(const std::string& name) const { return name + " @ " + path_; }
  std::string FileText() const { return ReadFile(path_).value_or("<missing>"); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    // Lists the directory so a test can check that a failed save left no file besides config.toml.
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }
  // Runs after every queued keychain change has landed: the queue is one
  // line, so a waited call comes after them.
  static void Drain() { (void)keychain::Get("/drain", "drain"); }

  std::string dir_, path_;
  // A fresh backend for each test; it is installed only where a test creates a ScopedBackend with
  // it.
  std::shared_ptr<MemoryBackend> mem_ = std::make_shared<MemoryBackend>();
};

TEST(IsSecretOption, Keys) {
  // A key matches when it equals a word or ends in "_" followed by the word, ignoring case.
  for (const char* k : {"token", "Token", "PASSWORD", "secret", "api_key", "API_KEY", "github_token", "GITHUB_TOKEN",
                        "db_password", "client_secret", "openai_api_key"}) {
    EXPECT_TRUE(IsSecretOption(k)) << k;
  }
  // "mytoken" fails because the word is not preceded by "_", and "secret_key", "tokens" and
  // "password_env" fail because they do not end in a word.
  for (const char* k : {"token_env", "tokens", "secret_key", "mytoken", "apikey", "", "_tokens", "password_env"}) {
    EXPECT_FALSE(IsSecretOption(k)) << k;
  }
}

// The names come in section order, then by connector id, then by key, with "GITHUB_TOKEN" sorting
// before "token". A nested placeholder, the non-secret "url" and "token_env", the number under
// "api_key" and the plain "secret" are not listed.
TEST(UnresolvedSecrets, NamesInOrder) {
  Config cfg = Defaults();
  cfg.AI.External.APIKey = "@keychain";
  cfg.Sinks.ClickHouse.Password = "@keychain";
  cfg.Connectors["zeta"].Options = AnyTable::Of(Json::parse(R"({"Token":"@keychain"})"));
  cfg.Connectors["gitlab"].Options = AnyTable::Of(Json::parse(
      R"({"token":"@keychain","url":"@keychain","port":8080,"GITHUB_TOKEN":"@keychain","token_env":"@keychain",
          "api_key":5,"nested":{"token":"@keychain"}})"));
  cfg.Connectors["alpha"].Options = AnyTable::Of(Json::parse(R"({"password":"@keychain","secret":"plain"})"));
  EXPECT_THAT(UnresolvedSecrets(cfg),
              ElementsAre("ai.external.api_key", "sinks.clickhouse.password", "connectors.alpha.options.password",
                          "connectors.gitlab.options.GITHUB_TOKEN", "connectors.gitlab.options.token",
                          "connectors.zeta.options.Token"));
  EXPECT_THAT(UnresolvedSecrets(Defaults()), IsEmpty());
}

TEST_F(SecretsTest, SaveMovesSecretsIntoTheKeychainAndLoadBringsThemBack) {
  ScopedBackend use(mem_);
  Config cfg = Defaults();
  cfg.AI.External.APIKey = "sk-123";
  cfg.Sinks.ClickHouse.Password = "pw";
  cfg.Connectors["gitlab"].Options = AnyTable::Of(Json::parse(R"({"token":"glpat","url":"https://gl","port":1})"));
  const Config original = cfg;
  ASSERT_TRUE(Save(path_, cfg).has_value());
  // Save works on its own copy, so the placeholders it writes never reach the caller's record.
  EXPECT_EQ(cfg, original);  // the caller's record keeps the values
  // Items are keyed by account, so the map's order is the accounts' order, not the order in which
  // they were set.
  EXPECT_EQ(mem_->Items(), (std::map<std::string, std::string>{
                               {Account("ai.external.api_key"), "sk-123"},
                               {Account("connectors.gitlab.options.token"), "glpat"},
                               {Account("sinks.clickhouse.password"), "pw"}}));
  std::string text = FileText();
  EXPECT_THAT(text, HasSubstr("api_key = \"@keychain\""));
  EXPECT_THAT(text, HasSubstr("password = \"@keychain\""));
  EXPECT_THAT(text, HasSubstr("token = \"@keychain\""));
  EXPECT_EQ(text.find("sk-123"), std::string::npos);
  EXPECT_EQ(text.find("glpat"), std::string::npos);
  // The file holds no secret in plain text, so no secret is left to move.
  EXPECT_THAT(*PlaintextSecrets(path_), IsEmpty());

  auto back = LoadWithEnv(path_, kNoEnv);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, original);
  EXPECT_THAT(UnresolvedSecrets(*back), IsEmpty());

  // Saving the loaded record again stores nothing new.
  size_t calls = mem_->Calls().size();
  ASSERT_TRUE(Save(path_, *back).has_value());
  // Each value already matches its keychain item, so the second save only reads and sets nothing.
  for (size_t i = calls; i < mem_->Calls().size(); ++i) EXPECT_THAT(mem_->Calls()[i], ::testing::StartsWith("get "));
}

TEST_F(SecretsTest, ScopeIsTheAbsolutePath) {
  ScopedBackend use(mem_);
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  Config cfg = Defaults();
  cfg.AI.External.APIKey = "k";
  // The path runs through a subdirectory that does not exist, yet the items' scope must equal the
  // one that path_ gives.
  Status st = Save("./sub/../config.toml", cfg);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(mem_->Items(), (std::map<std::string, std::string>{{Account("ai.external.api_key"), "k"}}));
}

TEST_F(SecretsTest, ClearedSecretIsDeletedAfterTheRename) {
  ScopedBackend use(mem_);
  Config cfg = Defaults();
  cfg.AI.External.APIKey = "sk";
  cfg.Connectors["github"].Options = AnyTable::Of(Json::parse(R"({"token":"ghp"})"));
  ASSERT_TRUE(Save(path_, cfg).has_value());

  std::vector<std::string> file_at_delete;
  // Records the file's text at each delete, so the test can check when deletions happen relative
  // to the rename.
  mem_->OnCall([&](const std::string& op, const std::string&) {
    if (op == "delete") file_at_delete.push_back(FileText());
  });
  cfg.AI.External.APIKey.clear();
  // Resetting the options drops the connector's token, so two items become stale: the API key and
  // the token.
  cfg.Connectors["github"].Options.Reset();
  ASSERT_TRUE(Save(path_, cfg).has_value());
  mem_->OnCall(nullptr);
  EXPECT_THAT(mem_->Items(), IsEmpty());
  ASSERT_EQ(file_at_delete.size(), 2u);
  for (const auto& text : file_at_delete) {
    // At each delete, the file already holds its final text without placeholders, so the deletions
    // happen after the new file is in place.
    EXPECT_EQ(text, FileText());
    EXPECT_EQ(text.find("@keychain"), std::string::npos);
  }
}

TEST_F(SecretsTest, RefusingKeychainLeavesTheFileAndPutsBackWhatItChanged) {
  ScopedBackend use(mem_);
  Config cfg = Defaults();
  cfg.AI.External.APIKey = "old-key";
  ASSERT_TRUE(Save(path_, cfg).has_value());
  const std::string before = FileText();

  const Error cause("secret service: store: refused");
  // Only the password's set is refused. The API key's set to "new-key" succeeds first and queues
  // an undo back to "old-key".
  mem_->RefuseIf([&](const std::string& op, const std::string& account) -> std::optional<Error> {
    if (op == "set" && account == Account("sinks.clickhouse.password")) return cause;
    return std::nullopt;
  });
  cfg.AI.External.APIKey = "new-key";
  cfg.Sinks.ClickHouse.Password = "pw";
  Status st = Save(path_, cfg);
  ASSERT_FALSE(st.has_value());
  // The message names the secret, gives the cause on its own line and ends with the environment
  // setting that can hold the secret instead.
  EXPECT_EQ(st.error().Message(), "sinks.clickhouse.password: the OS keychain is not available\n"
                                  "secret service: store: refused\n"
                                  "without the OS keychain, name an environment variable that holds it in "
                                  "sinks.clickhouse.password_env, or remove sinks.clickhouse.password from config.toml");
  EXPECT_TRUE(Is(st.error(), keychain::ErrUnavailable));
  EXPECT_TRUE(Is(st.error(), cause));
  EXPECT_EQ(FileText(), before);
  EXPECT_THAT(Entries(), ElementsAre("config.toml"));
  mem_->Refuse(std::nullopt);
  Drain();
  // After Drain, the queued undo has put back "old-key", and no password item was kept.
  EXPECT_EQ(mem_->Items(), (std::map<std::string, std::string>{{Account("ai.external.api_key"), "old-key"}}));
}

TEST_F(SecretsTest, KeychainOff) {
  ASSERT_TRUE(WriteFile(path_, "[ai.external]\napi_key = \"@keychain\"\n", 0600));
  // With no backend, a load keeps the placeholder because no item can be read.
  ScopedBackend off(nullptr);
  auto cfg = LoadWithEnv(path_, kNoEnv);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_THAT(UnresolvedSecrets(*cfg), ElementsAre("ai.external.api_key"));
  // Placeholders and empty secrets save; a plain secret cannot.
  ASSERT_TRUE(Save(path_, *cfg).has_value());
  EXPECT_THAT(FileText(), HasSubstr("api_key = \"@keychain\""));
  Config plain = *cfg;
  plain.Sinks.ClickHouse.Password = "pw";
  Status st = Save(path_, plain);
  ASSERT_FALSE(st.has_value());
  // Unlike a refusal by a live keychain, no cause line stands between the name and the hint.
  EXPECT_EQ(st.error().Message(),
            "sinks.clickhouse.password: the OS keychain is not available\n"
            "without the OS keychain, name an environment variable that holds it in "
            "sinks.clickhouse.password_env, or remove sinks.clickhouse.password from config.toml");
}

// A plain secret in config.toml and no keychain: saves that leave the secret
// as it is go through and keep it where it is; one that changes it is refused
// with what to do instead.
TEST_F(SecretsTest, KeychainOffKeepsAnUnchangedPlainSecret) {
  ASSERT_TRUE(WriteFile(path_,
                        "[ai.external]\napi_key = \"plain-key\"\n"
                        "[connectors.gitlab.options]\ntoken = \"glpat\"\n",
                        0600));
  ScopedBackend off(nullptr);
  auto cfg = LoadWithEnv(path_, kNoEnv);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();

  // This save leaves both plain secrets as the file already holds them, so it succeeds without a
  // keychain and keeps them in plain text.
  Config other = *cfg;
  other.UI.Language = "de";
  Status st = Save(path_, other);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_THAT(FileText(), HasSubstr("api_key = \"plain-key\""));
  EXPECT_THAT(FileText(), HasSubstr("token = \"glpat\""));
  EXPECT_THAT(FileText(), HasSubstr("language = \"de\""));

  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    std::string want;
  };
  // Each case sets a secret that differs from what the file holds, so it falls outside the
  // unchanged-secret rule and is refused.
  const std::vector<Case> cases = {
      {"a new API key", [](Config& c) { c.AI.External.APIKey = "new-key"; },
       "ai.external.api_key: the OS keychain is not available\n"
       "without the OS keychain, name an environment variable that holds it in ai.external.api_key_env, "
       "or remove ai.external.api_key from config.toml"},
      {"a new connector token",
       [](Config& c) { c.Connectors["gitlab"].Options = AnyTable::Of(Json::parse(R"({"token":"other"})")); },
       "connectors.gitlab.options.token: the OS keychain is not available\n"
       "without the OS keychain, name an environment variable that holds it in "
       "connectors.gitlab.options.token_env, or remove connectors.gitlab.options.token from config.toml"},
  };
  const std::string before = FileText();
  for (const auto& c : cases) {
    Config changed = other;
    c.change(changed);
    Status refused = Save(path_, changed);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error().Message(), c.want) << c.what;
    EXPECT_TRUE(Is(refused.error(), keychain::ErrUnavailable)) << c.what;
    // A refused save leaves the file exactly as it was.
    EXPECT_EQ(FileText(), before) << c.what;
  }
}

TEST_F(SecretsTest, MissingItemKeepsThePlaceholderAndItsName) {
  ScopedBackend use(mem_);
  ASSERT_TRUE(WriteFile(path_, "[connectors.jira.options]\ntoken = \"@keychain\"\n", 0600));
  auto cfg = LoadWithEnv(path_, kNoEnv);
  ASSERT_TRUE(cfg.has_value());
  // The missing item gives no value, so the placeholder stays in the loaded record.
  EXPECT_EQ(cfg->Connectors.at("jira").Options.Get()["token"], "@keychain");
  ASSERT_TRUE(Save(path_, *cfg).has_value());
  EXPECT_THAT(FileText(), HasSubstr("token = \"@keychain\""));
  // The name still counts as held, so the save deletes no item.
  for (const auto& call : mem_->Calls()) EXPECT_EQ(call.rfind("delete ", 0), std::string::npos) << call;
}

TEST_F(SecretsTest, SecretMaskIsNeverStored) {
  ScopedBackend use(mem_);
  mem_->Put(Account("ai.external.api_key"), "real");
  ASSERT_TRUE(WriteFile(path_, "[ai.external]\napi_key = \"@keychain\"\n", 0600));
  Config cfg = Defaults();
  // An incoming mask means "keep what is stored". The file gets the placeholder, and the item
  // keeps its real value rather than the mask.
  cfg.AI.External.APIKey = std::string(kSecretMask);
  ASSERT_TRUE(Save(path_, cfg).has_value());
  EXPECT_THAT(FileText(), HasSubstr("api_key = \"@keychain\""));
  EXPECT_EQ(mem_->Items().at(Account("ai.external.api_key")), "real");
}

TEST_F(SecretsTest, LoadStopsWaitingAfterOneNoAnswer) {
  ASSERT_TRUE(WriteFile(path_,
                        "[ai.external]\napi_key = \"@keychain\"\n[sinks.clickhouse]\npassword = \"@keychain\"\n"
                        "[connectors.github.options]\ntoken = \"@keychain\"\n",
                        0600));
  mem_->Put(Account("ai.external.api_key"), "sk");
  {
    // Each waited call gets 200 ms, and Hold keeps the backend from answering.
    ScopedBackend use(mem_, std::chrono::milliseconds(200));
    mem_->Hold();
    auto start = std::chrono::steady_clock::now();
    auto cfg = LoadWithEnv(path_, kNoEnv);
    auto took = std::chrono::steady_clock::now() - start;
    mem_->Release();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_THAT(UnresolvedSecrets(*cfg), ElementsAre("ai.external.api_key", "sinks.clickhouse.password",
                                                     "connectors.github.options.token"));
    // A wait on each of the three secrets would take at least 600 ms; the load stops after the
    // first call that gets no answer.
    EXPECT_LT(took, std::chrono::milliseconds(550));
  }
  ScopedBackend use(mem_);
  Drain();
  // Only the first secret was asked for; the other two were never requested from the keychain.
  EXPECT_THAT(mem_->Calls(), ElementsAre("get " + Account("ai.external.api_key"), "get drain @ /drain"));
}

TEST_F(SecretsTest, StaleItemsAllGoEvenAfterANoAnswer) {
  ScopedBackend first(mem_);
  Config cfg = Defaults();
  cfg.AI.External.APIKey = "sk";
  cfg.Sinks.ClickHouse.Password = "pw";
  cfg.Connectors["github"].Options = AnyTable::Of(Json::parse(R"({"token":"gh"})"));
  ASSERT_TRUE(Save(path_, cfg).has_value());
  ASSERT_EQ(mem_->Items().size(), 3u);
  // Every secret is cleared; the keychain stops answering after the save.
  cfg.AI.External.APIKey.clear();
  cfg.Sinks.ClickHouse.Password.clear();
  cfg.Connectors["github"].Options = AnyTable::Of(Json::parse(R"({})"));
  {
    ScopedBackend use(mem_, std::chrono::milliseconds(100));
    // After the first delete times out, the remaining deletes are queued rather than waited on.
    mem_->Hold();  // the first deletion gets no answer in time
    ASSERT_TRUE(Save(path_, cfg).has_value());
    mem_->Release();
  }
  ScopedBackend use(mem_);
  Drain();
  // The queued deletions land after Release, so all three items are gone.
  EXPECT_TRUE(mem_->Items().empty());
}

TEST_F(SecretsTest, PlaintextSecrets) {
  auto none = PlaintextSecrets(path_);
  ASSERT_TRUE(none.has_value());
  // A file that does not exist holds no plain secrets and is not an error.
  EXPECT_THAT(*none, IsEmpty());

  ASSERT_TRUE(WriteFile(path_, "[ai.external\n", 0600));
  auto bad = PlaintextSecrets(path_);
  ASSERT_FALSE(bad.has_value());
  // A broken file gives a parse error naming the path and the line.
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("parse " + path_ + ": line 1"));

  ASSERT_TRUE(WriteFile(path_,
                        "[ai.external]\napi_key = \"sk\"\n[sinks.clickhouse]\npassword = \"@keychain\"\n"
                        "[connectors.x.options]\nsecret = \"\"\nmy_token = \"t\"\nport = 1\n",
                        0600));
  auto names = PlaintextSecrets(path_);
  ASSERT_TRUE(names.has_value());
  // A placeholder, an empty secret and a non-secret key are left out, so only the two plain
  // secrets are listed.
  EXPECT_THAT(*names, ElementsAre("ai.external.api_key", "connectors.x.options.my_token"));
}

TEST(ClickHouse, SecretPrefersASetVariableEvenWhenEmpty) {
  ClickHouse ch;
  ch.Password = "stored";
  EXPECT_EQ(ch.Secret(), "stored");
  ch.PasswordEnv = "QOR_TEST_CH_PASSWORD_UNSET";
  ::unsetenv("QOR_TEST_CH_PASSWORD_UNSET");
  EXPECT_EQ(ch.Secret(), "stored");
  ch.PasswordEnv = "QOR_TEST_CH_PASSWORD";
  ::setenv("QOR_TEST_CH_PASSWORD", "", 1);
  // A variable that is set wins even when it is empty; an unset one falls back to the stored
  // password.
  EXPECT_EQ(ch.Secret(), "");
  ::setenv("QOR_TEST_CH_PASSWORD", "from-env", 1);
  EXPECT_EQ(ch.Secret(), "from-env");
  ::unsetenv("QOR_TEST_CH_PASSWORD");
}

}  // namespace
}  // namespace qor::config
