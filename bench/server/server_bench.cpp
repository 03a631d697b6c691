// Throughput and soak of the embedded server over loopback, with its own
// small HTTP client (no external tool needed). Server stdout is discarded;
// results go to stderr.
//
//   server_bench [seconds-per-phase=5] [soak-requests=200000]
//   server_bench --serve <port>     # serve until SIGTERM (for vs_nginx.sh)
//
// Targets (8-core machine): /health over 64 keep-alive connections at least
// 20,000 requests/s; streams of 32 pieces at least 2,000 streams/s; a
// streamed event's first byte under 1 ms after its token; one chat request
// at a time pays under 1 ms more on the completion threads than on the
// shared task pool; during
// the soak, resident memory grows under 1 MiB after the first sample and
// descriptors and threads return to their idle counts.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/task_pool.h"
#include "server/fake_model_pool.h"
#include "server/server_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one response: a Content-Length body, a chunked body (up to the last
// chunk) or, with closeDelimited, everything until the server closes.
bool readResponse(int fd, std::string& buffer, bool closeDelimited = false) {
  char chunk[16384];
  for (;;) {
    auto headEnd = buffer.find("\r\n\r\n");
    if (headEnd != std::string::npos && !closeDelimited) {
      auto cl = buffer.find("Content-Length: ");
      if (cl != std::string::npos && cl < headEnd) {
        std::size_t length = std::strtoul(buffer.c_str() + cl + 16, nullptr, 10);
        if (buffer.size() >= headEnd + 4 + length) {
          buffer.erase(0, headEnd + 4 + length);
          return true;
        }
      } else {
        auto last = buffer.find("\r\n0\r\n\r\n", headEnd);
        if (last != std::string::npos) {
          buffer.erase(0, last + 7);
          return true;
        }
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return closeDelimited && headEnd != std::string::npos;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string post(const std::string& body, const std::string& extra = "") {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kStreamBody = R"({"model":"qwen3","messages":[{"role":"user","content":"hi"}],"stream":true})";
const std::string kWholeBody = R"({"model":"llama3.2","messages":[{"role":"user","content":"hi"}]})";

// Runs `clients` keep-alive connections sending `request` for `seconds`.
double requestsPerSecond(int port, int clients, const std::string& request, double seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      int fd = connectTo(port);
      std::string buffer;
      while (fd >= 0 && !stop) {
        if (!sendAll(fd, request) || !readResponse(fd, buffer)) break;
        ++done;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  long count = done.load();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : threads) t.join();
  return count / elapsed;
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// One request of the soak mix; returns false when the server misbehaved.
bool soakRequest(int port, long i, int& fd, std::string& buffer) {
  auto fresh = [&] {
    if (fd >= 0) ::close(fd);
    fd = connectTo(port);
    buffer.clear();
  };
  if (fd < 0) fresh();
  switch (i % 8) {
    case 0: return sendAll(fd, kHealth) && readResponse(fd, buffer);
    case 1: return sendAll(fd, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && readResponse(fd, buffer);
    case 2: return sendAll(fd, post(kWholeBody)) && readResponse(fd, buffer);
    case 3: return sendAll(fd, post(kStreamBody)) && readResponse(fd, buffer);
    case 4: {  // a stream whose client leaves after the head
      int dropped = connectTo(port);
      bool ok = sendAll(dropped, post(kStreamBody));
      char some[256];
      ok = ok && ::recv(dropped, some, sizeof some, 0) > 0;
      ::close(dropped);
      return ok;
    }
    case 5: return sendAll(fd, post("{}")) && readResponse(fd, buffer);
    case 6: return sendAll(fd, "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && readResponse(fd, buffer);
    default: {  // 413 closes the connection
      bool ok = sendAll(fd, "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9437184\r\n\r\n") &&
                readResponse(fd, buffer, true);
      fresh();
      return ok && fd >= 0;
    }
  }
}

}  // namespace

// Time from the model's first token to its event's first byte at a client,
// over a kept-alive connection, one stream at a time. The model waits before
// its first piece; the clock starts just before it is let go, so the figure
// includes the model thread's wake-up and bounds the server's own part.
void firstByteLatency(mirel::test::FakeModelPool& pool, int port, int streams) {
  std::vector<double> micros;
  int fd = connectTo(port);
  std::string buffer;
  char chunk[16384];
  for (int i = 0; i < streams && fd >= 0; ++i) {
    mirel::test::FakeModelPool::Script script;
    script.pieces = {"tok"};
    script.holdBeforePiece = 0;
    pool.setScript(script);
    if (!sendAll(fd, post(kStreamBody))) break;
    if (!pool.waitUntilHolding()) break;
    // The head has gone out before the model starts; take it first.
    while (buffer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const auto released = Clock::now();
    pool.release();
    while (buffer.find("data: ") == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - released).count());
    if (!readResponse(fd, buffer)) break;
  }
  if (fd >= 0) ::close(fd);
  if (micros.empty()) {
    std::fprintf(stderr, "first byte after the first token: no stream finished\n");
    return;
  }
  std::sort(micros.begin(), micros.end());
  const double median = micros[micros.size() / 2];
  const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  std::fprintf(stderr, "first byte after the first token, %zu streams: median %.0f us, p99 %.0f us (target < 1000)%s\n",
               micros.size(), median, p99, median >= 1000 ? "  ABOVE TARGET" : "");
}

// Round trip of one whole chat completion at a time over a kept-alive
// connection: median and p99 over `requests`, in microseconds.
std::pair<double, double> singleChatRoundTrip(int port, int requests) {
  std::vector<double> micros;
  int fd = connectTo(port);
  std::string buffer;
  const std::string request = post(kWholeBody);
  for (int i = 0; i < requests && fd >= 0; ++i) {
    const auto sent = Clock::now();
    if (!sendAll(fd, request) || !readResponse(fd, buffer)) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  if (fd >= 0) ::close(fd);
  if (micros.empty()) return {0, 0};
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

// The completion threads of the server's own against the shared task pool
// (where completions once ran): what a single chat request pays for them.
void completionThreadsCost(const std::shared_ptr<mirel::test::FakeModelPool>& pool) {
  const mirel::server::ServerManager::TaskRunner sharedPool = [](std::function<void()> task) {
    mirel::base::TaskPool::shared().submit([task = std::move(task)](std::stop_token) { task(); });
    return true;
  };
  double median[2] = {0, 0}, p99[2] = {0, 0};
  // Alternated, so both see the same machine load as far as possible.
  for (int round = 0; round < 4; ++round) {
    for (int which = 0; which < 2; ++which) {
      mirel::server::ServerManager server("127.0.0.1", 0, pool, which == 0 ? mirel::server::ServerManager::TaskRunner{}
                                                                            : sharedPool);
      server.startInBackground();
      auto [m, p] = singleChatRoundTrip(server.boundPort(), 500);
      median[which] += m / 4;
      p99[which] += p / 4;
      server.stop();
    }
  }
  std::fprintf(stderr,
               "one chat at a time, round trip: completion threads median %.0f us (p99 %.0f), shared pool median %.0f "
               "us (p99 %.0f); added %.0f us (target < 1000)%s\n",
               median[0], p99[0], median[1], p99[1], median[0] - median[1],
               median[0] - median[1] >= 1000 ? "  ABOVE TARGET" : "");
}

// Serves on 127.0.0.1:<port> until SIGINT or SIGTERM, for outside load tools
// (bench/server/vs_nginx.sh). Console lines go to standard output as usual.
int serve(int port) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread started below inherits it
  auto pool = std::make_shared<mirel::test::FakeModelPool>(/*gatePerModel=*/false, /*record=*/false);
  mirel::server::ServerManager server("127.0.0.1", port, pool);
  server.startInBackground();
  std::fprintf(stderr, "serving on 127.0.0.1:%d\n", server.boundPort());
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.stop();
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--serve") return serve(std::atoi(argv[2]));
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  long soakRequests = argc > 2 ? std::atol(argv[2]) : 200000;
  std::freopen("/dev/null", "w", stdout);
  mirel::base::setStderrLogLevel(mirel::base::LogLevel::fault);

  // The shared task pool's workers live as long as the process: start them
  // before counting the idle threads.
  mirel::base::TaskPool::shared().submit([] {}).wait();
  int idleFds = countEntries("/proc/self/fd");
  int idleThreads = countEntries("/proc/self/task");

  auto pool = std::make_shared<mirel::test::FakeModelPool>(/*gatePerModel=*/false, /*record=*/false);
  mirel::test::FakeModelPool::Script script;
  script.pieces.assign(32, "tok ");
  pool->setScript(script);
  {
    mirel::server::ServerManager server("127.0.0.1", 0, pool);
    server.startInBackground();
    int port = server.boundPort();

    double health = requestsPerSecond(port, 64, kHealth, seconds);
    std::fprintf(stderr, "health, 64 keep-alive connections: %.0f requests/s (target 20000)%s\n", health,
                 health < 20000 ? "  BELOW TARGET" : "");
    double streams = requestsPerSecond(port, 64, post(kStreamBody), seconds);
    std::fprintf(stderr, "streams of 32 pieces, 64 connections: %.0f streams/s (target 2000)%s\n", streams,
                 streams < 2000 ? "  BELOW TARGET" : "");
    firstByteLatency(*pool, port, 200);
    pool->setScript(script);
    completionThreadsCost(pool);

    const int clients = 16;
    const long perSample = 20000;
    std::vector<long> samples;
    std::atomic<long> failures{0};
    for (long issued = 0; issued < soakRequests; issued += perSample) {
      auto sampleStart = Clock::now();
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
          int fd = -1;
          std::string buffer;
          for (long i = c; i < perSample; i += clients) {
            if (!soakRequest(port, issued + i, fd, buffer)) {
              ++failures;
              if (fd >= 0) ::close(fd);
              fd = -1;
            }
          }
          if (fd >= 0) ::close(fd);
        });
      }
      for (auto& t : threads) t.join();
      samples.push_back(residentKiB());
      std::fprintf(stderr, "soak %ld requests: resident %ld KiB (%.1f s)\n", issued + perSample, samples.back(),
                   std::chrono::duration<double>(Clock::now() - sampleStart).count());
    }
    long growth = samples.empty() ? 0 : samples.back() - samples.front();
    std::fprintf(stderr, "soak: %ld failed requests; resident growth after first sample %ld KiB (target < 1024)%s\n",
                 failures.load(), growth, growth >= 1024 ? "  ABOVE TARGET" : "");
    server.stop();
  }
  int fds = countEntries("/proc/self/fd");
  int threads = countEntries("/proc/self/task");
  std::fprintf(stderr, "idle before: %d descriptors, %d threads; after stop: %d descriptors, %d threads\n", idleFds,
               idleThreads, fds, threads);
  return 0;
}
