// The built binary answering a chat request with generated text: launched
// with the built-in provider on, it starts the embedded server, fetches the
// selected model (a tiny Qwen2 checkpoint served by the fake hub) and
// answers on the loopback port.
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

}  // namespace
}  // namespace mirel::test
