// The built binary answering a chat request with generated text: launched
// with the built-in provider on, it starts the embedded server, fetches the
// selected model (a tiny Qwen2 checkpoint served by the fake hub) and
// answers on the loopback port; with real SmolLM2 weights in a built-in
// model's folder it answers with the reference's greedy tokens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "lm/lm_tokenizer.h"
#include "desktop_test_support.h"
#include "server/server_test_client.h"
#include "support/temp_env.h"
#include "support/tiny_lm.h"
#include "support_hub/fake_hub.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(AppBinaryLlm, TheEmbeddedServerAnswersWithGeneratedText) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  IsolatedHome home;
  FakeHub hub;
  hub.addRepo("mlx-community/Qwen2.5-1.5B-Instruct-4bit", tinyLmFiles(tinyQwen2()));
  const int port = freePort();
  ScopedEnv endpoint{"HF_ENDPOINT", hub.url()};
  ScopedEnv online{"HF_HUB_OFFLINE", std::nullopt};
  ScopedEnv portEnv{"MIREL_LLM_PORT", std::to_string(port)};
  fs::create_directories(home.configHome() / "Mirel");
  writeFile(home.configHome() / "Mirel/settings.json",
            R"({"selectedModel": "none", "llmEnabled": true, "llmProvider": "builtin", "llmModel": "qwen3-1.7b"})");
  auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home.root() / "app.log");

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  const std::string body =
      R"({"model":"qwen3-1.7b","messages":[{"role":"user","content":"Summarise: we met."}],"max_tokens":4,"temperature":0})";
  HttpReply reply;
  EXPECT_TRUE(eventually([&] {
    reply = httpRequest(url, makeOptions("POST", body, {"Content-Type: application/json"}));
    return reply.status == 200;
  }, 60s)) << reply.status << " " << reply.body << "\n" << readFile(home.root() / "app.log");
  if (reply.status == 200) {
    const auto r = reply.json();
    EXPECT_EQ(r["choices"][0]["finish_reason"], "length");
    EXPECT_FALSE(r["choices"][0]["message"]["content"].get<std::string>().empty());
    EXPECT_EQ(r["usage"]["completion_tokens"], 4);
  }
  EXPECT_TRUE(fs::is_directory(home.dataHome() / "Mirel/models/mlx-community/Qwen2.5-1.5B-Instruct-4bit/ModelLicenses"));

  ::kill(app->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
  app.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The greedy answer of a float64 reference of SmolLM2-135M-Instruct (its
// GGUF's weights, the runner's repetition penalty of 1.1 over the last 20
// ids) to the prompt below under the model's own template.
constexpr const char* kSmolPrompt = "Summarise: we met at 10 and agreed on 3 points.";
const std::vector<int> kSmolAnswer = {1882, 1278, 418, 216, 33, 32, 284, 6454, 335, 1296, 2876, 30, 2, 198, 2, 1, 9690, 198, 2683, 2316, 354, 5646, 11173, 327, 1694, 298, 29, 12021, 30, 30721, 16064, 260};

TEST(AppBinaryLlm, RealWeightsInABuiltInFolderAnswerWithTheReferenceTokens) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  const fs::path source = MIREL_REAL_SMOLLM_DIR;
  ASSERT_TRUE(fs::is_regular_file(source / "model.safetensors")) << source << ": run scripts/setup and rebuild";
  IsolatedHome home;
  // Offline with nothing to fetch: the model must come from its folder.
  ScopedEnv offline{"HF_HUB_OFFLINE", "1"};
  const fs::path folder = home.dataHome() / "Mirel/models/mlx-community/Qwen2.5-1.5B-Instruct-4bit";
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(source)) fs::create_symlink(entry.path(), folder / entry.path().filename());
  const int port = freePort();
  ScopedEnv portEnv{"MIREL_LLM_PORT", std::to_string(port)};
  // Fewer kernel threads than cores: a machine busy with other work then
  // still serves the steps promptly; the tokens do not depend on it.
  ScopedEnv threads{"MIREL_THREADS", "2"};
  fs::create_directories(home.configHome() / "Mirel");
  writeFile(home.configHome() / "Mirel/settings.json",
            R"({"selectedModel": "none", "llmEnabled": true, "llmProvider": "builtin", "llmModel": "qwen3-1.7b"})");
  auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home.root() / "app.log");

  // The answer ends at the first stop id, as the runner's does.
  const lm::Tokenizer tokenizer = lm::Tokenizer::fromFolder(source, 49152);
  std::vector<int> expected;
  for (int id : kSmolAnswer) {
    if (tokenizer.stopIds().contains(id)) break;
    expected.push_back(id);
  }
  const nlohmann::json request = {{"model", "qwen3-1.7b"},
                                  {"messages", {{{"role", "user"}, {"content", kSmolPrompt}}}},
                                  {"max_tokens", kSmolAnswer.size()},
                                  {"temperature", 0}};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  HttpReply reply;
  // Until the server is up the request is refused; then one request waits
  // for the load and the answer.
  RequestOptions options = makeOptions("POST", request.dump(), {"Content-Type: application/json"});
  options.timeoutMs = 150'000;
  EXPECT_TRUE(eventually([&] {
    reply = httpRequest(url, options);
    return reply.status == 200;
  }, 180s)) << reply.status << " " << reply.body << "\n" << readFile(home.root() / "app.log");
  if (reply.status == 200) {
    const auto r = reply.json();
    EXPECT_EQ(r["choices"][0]["message"]["content"].get<std::string>(), tokenizer.decode(expected));
    EXPECT_EQ(r["choices"][0]["finish_reason"], expected.size() < kSmolAnswer.size() ? "stop" : "length");
    EXPECT_EQ(r["usage"]["completion_tokens"], expected.size());
  }

  ::kill(app->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
  app.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace mirel::test
