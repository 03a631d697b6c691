// What one client can hold of the server, and what it gets past that: body
// deadlines, the connection cap (the longest waiter makes room), the cap on
// body bytes held, the completion threads' cap, one Host and one Origin, and
// request text in the log and in replies cut short and escaped.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/descriptor_limit.h"
#include "base/logging.h"
#include "server/completion_executor.h"
#include "server_test_client.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A complete, valid request of 61 bytes. Tests declare its size as the Content-Length and then
// send all or part of it, so it has to stay valid JSON for a known model.
const std::string kChat = R"({"model":"qwen3","messages":[{"role":"user","content":"hi"}]})";

// The length is what the head promises, not what follows it. Tests declare a full body and send
// less, which leaves the server waiting for the rest. The loopback Host gets the request past the
// caller check.
std::string chatHead(std::size_t length) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

class ServerBounds : public BoundedServerTest {};

// Fixes the default values, so changing one means changing this test too. The byte cap is 64 MiB,
// or 67108864 bytes. No server is started here.
TEST(ServerLimitsDefaults, TheProductsCapsAndBodyDeadlines) {
  const server::ServerLimits l;
  EXPECT_EQ(l.maxConnections, 256u);
  EXPECT_EQ(l.maxBufferedBytes, 64u * 1024 * 1024);
  EXPECT_EQ(l.descriptorReserve, 64);
  EXPECT_EQ(l.maxCompletions, 32u);
  const server::ServerTimings t;
  EXPECT_EQ(t.bodyTimeout, 30s);
  EXPECT_EQ(t.bodyGapTimeout, 10s);
}

TEST_F(ServerBounds, ABodyMustComeWholeWithinItsDeadlineAndWithoutLongPauses) {
  server::ServerTimings timings;
  timings.bodyTimeout = 1500ms;
  timings.bodyGapTimeout = 400ms;
  start(timings);
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;  // between the body's bytes
    std::size_t bytesSent;            // of kChat's
    bool answered;
  };
  // The rows separate the two deadlines. The first stops after one byte and trips the 400 ms gap.
  // The second never pauses that long, but 61 bytes at 250 ms would take about 15 s, so the 1500
  // ms limit ends it. The third spends about 500 ms on its slow bytes, more than one gap and less
  // than the whole limit, which shows that the gap is counted anew after a byte arrives.
  const Case cases[] = {
      {"one byte, then silence", 0ms, 1, false},
      {"a byte every 250 ms, past the whole-body deadline", 250ms, kChat.size(), false},
      {"five bytes 100 ms apart, then the rest: whole in time", 100ms, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port());
    const auto sent = Clock::now();
    ASSERT_TRUE(client.send(chatHead(kChat.size())));
    std::atomic<bool> stop{false};
    // Sending runs on its own thread because this one has to watch for the reply or the close at
    // the same time.
    std::thread feeder([&] {
      const std::size_t slow = c.answered ? c.bytesSent : kChat.size();
      for (std::size_t i = 0; i < slow && !stop; ++i) {
        if (i >= c.bytesSent) break;
        // A failed send means the server has already closed the connection, so there is nothing
        // more to feed.
        if (!client.send(kChat.substr(i, 1))) return;
        std::this_thread::sleep_for(c.pause);
      }
      if (c.answered && !stop) client.send(kChat.substr(c.bytesSent));
    });
    if (c.answered) {
      const std::string reply = client.readUntil("\"finish_reason\"", 5000);
      EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
    } else {
      EXPECT_TRUE(client.closedByServer(5000));
      const auto after = Clock::now() - sent;
      // The clock started before the head was sent, and the shortest deadline is 400 ms, so a
      // close before 350 ms would be too early. The upper bound of 3 s leaves room above the
      // longer deadline of 1500 ms.
      EXPECT_GE(after, 350ms);
      EXPECT_LT(after, 3s);
    }
    // Set before the join so that a feeder still in its loop leaves after at most one more pause.
    // The join cannot be left out: destroying a joinable thread ends the program.
    stop = true;
    feeder.join();
  }
  EXPECT_EQ(httpRequest(url("/health")).status, 200);
}

TEST_F(ServerBounds, AtTheConnectionCapTheLongestWaiterMakesRoomAndHealthAnswers) {
  server::ServerLimits limits;
  limits.maxConnections = 8;
  start({}, limits);
  // The index is the order of arrival, which the checks below rely on. Holding the connections
  // here keeps them open on the client's side until the test ends.
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port()));
    // One byte of a 61-byte body: the server has begun the request and must wait, which makes the
    // connection one that can be closed to make room.
    ASSERT_TRUE(waiting.back()->send(chatHead(kChat.size()) + "{"));
    std::this_thread::sleep_for(5ms);  // an order of arrival
  }
  const auto asked = Clock::now();
  auto health = httpRequest(url("/health"));
  EXPECT_EQ(health.status, 200);
  // The body gap deadline is at its default of 10 s here, so an answer within 1 s shows that room
  // was made at once and not by a timeout.
  EXPECT_LT(Clock::now() - asked, 1s);
  // The first ones made room; the last stay, fewer than the cap.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(waiting[i]->closedByServer(2000)) << i;
  // With a cap of 8, twenty waiters push out twelve, indexes 0 to 11. The health request is one
  // more arrival and can push out another, so 12 and 13 are left unchecked.
  for (int i = 14; i < 20; ++i) EXPECT_FALSE(waiting[i]->closedByServer(100)) << i;
}

// A connection whose completion is running is not a waiter and is not closed to make room. With
// both places taken that way, the newcomer is the one turned away.
TEST_F(ServerBounds, WhenEveryConnectionIsBusyANewOneIsAnswered503) {
  server::ServerLimits limits;
  limits.maxConnections = 2;
  start({}, limits);
  FakeModelPool::Script script;
  // Holds a run before its first piece until release() is called, which keeps both connections
  // busy for as long as the test needs.
  script.holdBeforePiece = 0;
  pool_->setScript(script);
  FakeModelPool::Script held = script;
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<RawConnection>(port()));
    // Two models: the fake runs one request per model at a time.
    const std::string body = i == 0 ? kChat : R"({"model":"llama3.2","messages":[{"role":"user","content":"hi"}]})";
    ASSERT_TRUE(busy.back()->send(chatHead(body.size()) + body));
  }
  // Waits up to 2 s for both runs to reach the model. Connecting sooner could find one of them
  // still receiving its body, and that one might be closed instead of the newcomer being refused.
  for (int i = 0; i < 200 && pool_->calls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pool_->calls().size(), 2u);
  RawConnection refused(port());
  // Nothing was sent on this connection, so the 503 answers the connection itself and not a
  // request.
  const std::string reply = refused.readUntilClosed(3000);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
  EXPECT_NE(reply.find("Retry-After: 1"), std::string::npos);
  EXPECT_NE(reply.find("Too many connections"), std::string::npos);
  // Has to come before the read below, since a held run produces no reply.
  pool_->release();
  EXPECT_NE(busy[0]->readUntil("\"finish_reason\"", 5000).find("HTTP/1.1 200"), std::string::npos);
}

// The body is 716859 bytes and the cap is 1048576, so one fits and two do not. The holder sends
// just 1000 bytes, yet its declared length counts in full, which leaves 331717 bytes for the
// others.
TEST_F(ServerBounds, BodiesPastTheByteCapAre503AndTheBytesComeBackAfterwards) {
  server::ServerLimits limits;
  limits.maxBufferedBytes = 1024 * 1024;
  start({}, limits);
  const std::string big = R"({"model":"qwen3","messages":[{"role":"user","content":")" + std::string(700 * 1024, 'a') +
                          R"("}]})";
  RawConnection holder(port());
  ASSERT_TRUE(holder.send(chatHead(big.size()) + big.substr(0, 1000)));
  // Gives the server time to read the holder's head and count its length before the rivals arrive.
  std::this_thread::sleep_for(100ms);

  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a declared length past what is left", chatHead(big.size()) + big.substr(0, 10)},
      {"a chunked body that grows past it",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [&] {
             char size[16];
             // Writes the chunk size in hexadecimal as chunked encoding requires, here "af03b". No
             // closing zero chunk follows, so the body never ends and the refusal has to come
             // while it is still arriving.
             std::snprintf(size, sizeof size, "%zx\r\n", big.size());
             return std::string(size) + big + "\r\n";
           }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port());
    // A send this large can block once the socket buffers are full, so it runs beside the read
    // that waits for the refusal.
    std::thread sender([&] { client.send(c.request); });
    const std::string reply = client.readUntil("\r\n\r\n", 5000);
    sender.join();
    EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Retry-After: 1"), std::string::npos);
  }
  // The holder finishes and is answered; its bytes are free again.
  ASSERT_TRUE(holder.send(big.substr(1000)));
  EXPECT_NE(holder.readUntil("\"finish_reason\"", 5000).find("HTTP/1.1 200"), std::string::npos);
  // Given back once the connection has finished with the request, a moment
  // after its reply left.
  long again = 0;
  for (int i = 0; i < 40 && again != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    again = httpRequest(url("/v1/chat/completions"), makeOptions("POST", big)).status;
  }
  EXPECT_EQ(again, 200);
}

TEST_F(ServerBounds, PastTheCompletionCapACompletionGets503WithRetryAfterAndTheConnectionStays) {
  server::ServerLimits limits;
  limits.maxCompletions = 2;
  start({}, limits);
  FakeModelPool::Script script;
  script.holdBeforePiece = 0;
  pool_->setScript(script);
  std::vector<std::future<HttpReply>> held;
  for (const char* model : {"qwen3", "llama3.2"}) {
    // Each request blocks until the models are released. The async policy forces a thread; a
    // deferred call would not start before get() and the wait below would run out.
    held.push_back(std::async(std::launch::async, [this, model] {
      return httpRequest(url("/v1/chat/completions"),
                         makeOptions("POST", std::string(R"({"model":")") + model +
                                                 R"(","messages":[{"role":"user","content":"hi"}]})"));
    }));
  }
  for (int i = 0; i < 200 && pool_->calls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pool_->calls().size(), 2u);

  RawConnection third(port());
  ASSERT_TRUE(third.send(chatHead(kChat.size()) + kChat));
  // The reply leaves the connection open, so the read stops at the "}}" that ends the error body
  // instead of waiting for a close.
  const std::string reply = third.readUntil("}}", 3000);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
  EXPECT_NE(reply.find("Retry-After: 5"), std::string::npos);
  EXPECT_NE(reply.find("\"type\":\"server_error\""), std::string::npos);
  // Sent on the same connection. An answer shows that the refused request's body was consumed and
  // that the next request is read from its proper start.
  ASSERT_TRUE(third.send(kHealthHead));
  EXPECT_NE(third.readUntil("\"status\":\"ok\"", 3000).find("HTTP/1.1 200"), std::string::npos);

  // Must precede the get() calls, which would otherwise wait on runs that are still held.
  pool_->release();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  auto after = httpRequest(url("/v1/chat/completions"), makeOptions("POST", kChat));
  EXPECT_EQ(after.status, 200);
}

// A repeated header is refused whichever value comes first and even when both are equal. The last
// row also repeats the name in lower case, as header names ignore case.
TEST_F(ServerBounds, ASecondHostOrOriginIs400) {
  start();
  const std::string cases[] = {
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.com\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: example.com\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\nOrigin: http://evil.example\r\n\r\n",
      chatHead(kChat.size()) + kChat + "GET /health HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request);
    RawConnection client(port());
    ASSERT_TRUE(client.send(request));
    const std::string reply = client.readUntilClosed(3000);
    // Searched for anywhere, not just at the start: the last row sends a valid completion ahead of
    // the bad request, so the 400 may follow another reply.
    EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Duplicate"), std::string::npos);
    EXPECT_EQ(reply.find("\"status\":\"ok\""), std::string::npos);
  }
}

// The request itself is valid, so the failure must not be reported as the client's error.
TEST_F(ServerBounds, AnInferenceFailureIs500AsTheServersError) {
  start();
  FakeModelPool::Script script;
  script.inferenceFailure = "out of memory";
  pool_->setScript(script);
  auto reply = httpRequest(url("/v1/chat/completions"), makeOptions("POST", kChat));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json()["error"]["type"], "server_error");
}

TEST_F(ServerBounds, RequestTextInTheLogAndInTheReplyIsShortAndOneLine) {
  start();
  // Created after start(), so the records checked below come from these requests and not from the
  // startup.
  base::LogCapture logs;
  // The text before the run of "m" is 24 bytes, line break included, which with 1048576 more gives
  // the 1048600 expected in the message. dump() escapes the line break for transport, and it
  // becomes real again when the server parses the body.
  const std::string name = "evil\nERROR [Forged] line" + std::string(1024 * 1024, 'm');
  nlohmann::json body{{"model", name}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  auto reply = httpRequest(url("/v1/chat/completions"), makeOptions("POST", body.dump()));
  EXPECT_EQ(reply.status, 400);
  EXPECT_LT(reply.body.size(), 600u);
  const std::string message = reply.json()["error"]["message"];
  // The message has already been decoded from JSON, so a line break found here would be a real
  // one. The escape has to be part of the message text itself.
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_NE(message.find("evil\\nERROR"), std::string::npos) << message;
  EXPECT_NE(message.find("(1048600 bytes)"), std::string::npos) << message;

  // An unknown path of the same kind in the log.
  const std::string target = "/v1/" + std::string(30000, 'p') + "%0A";
  auto notFound = httpRequest(url(target));
  EXPECT_EQ(notFound.status, 404);
  for (const auto& record : logs.records()) {
    EXPECT_LT(record.message.size(), 600u) << record.message.substr(0, 100);
    EXPECT_EQ(record.message.find('\n'), std::string::npos);
  }
}

// The limit counts bytes of the input, and a cut moves back to a whole character. Two "é" take 4
// bytes; with a limit of 3 the second would be split, so one is kept and the full size is added.
// Backslashes are doubled so that an escape cannot be confused with text that was already there.
TEST(BoundedText, EscapesControlsAndCutsAtACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"plain", 200, "plain"},
      {"two\nlines\r\tand\x1b[31m", 200, "two\\nlines\\r\\tand\\x1b[31m"},
      {"back\\slash", 200, "back\\\\slash"},
      {"next\xc2\x85line \xc3\xa9t\xc3\xa9", 200, "next\\u0085line \xc3\xa9t\xc3\xa9"},
      {"abcdef", 3, "abc... (6 bytes)"},
      {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9... (4 bytes)"},
      {"\x7f", 200, "\\x7f"},
      // Bytes that are no UTF-8 reach a line only as escapes; whole characters pass.
      {"bad\xff\xfe end", 200, "bad\\xff\\xfe end"},
      {"lone \x80 and cut \xe2\x82", 200, "lone \\x80 and cut \\xe2\\x82"},
      {"overlong \xc0\xaf \xe0\x80\xaf", 200, "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", 200, "surrogate \\xed\\xa0\\x80"},
      {"past \xf4\x90\x80\x80", 200, "past \\xf4\\x90\\x80\\x80"},
      {"euro \xe2\x82\xac emoji \xf0\x9f\x8e\xa4", 200, "euro \xe2\x82\xac emoji \xf0\x9f\x8e\xa4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::boundedText(c.in, c.max), c.out) << c.in;
    // What is plain passes unchanged; the rest is not plain.
    if (base::isPlainText(c.in, c.max)) EXPECT_EQ(c.out, c.in);
  }
  EXPECT_TRUE(base::isPlainText("GET /health?x=1", 200));
  EXPECT_FALSE(base::isPlainText("abcdef", 3));
  EXPECT_FALSE(base::isPlainText("a\nb", 200));
  EXPECT_FALSE(base::isPlainText("caf\xc3\xa9", 200));
}

TEST(CompletionExecutorCap, EveryAdmittedTaskRunsAtOnceAndPastTheCapNoneIsTaken) {
  server::CompletionExecutor executor(3);
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  bool open = false;
  // Each task counts itself in and then blocks, so the count can reach 3 only if all three have a
  // thread at the same time.
  auto task = [&] {
    std::unique_lock l(m);
    ++running;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --running;
    cv.notify_all();
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(executor.trySubmit(task));
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return running == 3; })) << "a task waited behind a blocked one";
  }
  EXPECT_FALSE(executor.trySubmit([] {}));
  {
    std::lock_guard l(m);
    // Changed under the mutex so that a task between testing the condition and going to sleep
    // cannot miss the wake-up.
    open = true;
  }
  cv.notify_all();
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return running == 0; }));
  }
  std::promise<void> ran;
  // A task counts itself out before the executor has its place back, so submission is retried for
  // up to about 1 s. The loop ends at the first success, which matters because setting the promise
  // twice would throw.
  for (int i = 0; i < 200 && !executor.trySubmit([&] { ran.set_value(); }); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_LE(executor.threadCount(), 3u);
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  // Resource limits belong to a process, so the change is made in a child and the other tests keep
  // theirs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    // Each exit code names the step that failed. _exit() leaves without running exit handlers or
    // flushing buffers copied from the parent.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 512) ::_exit(2);
    // Lowered to 256 so that there is something to raise; the check above made sure the hard limit
    // is at least 512.
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    // The result is judged by reading the limit back. The return value may be -1 or must equal the
    // new soft limit.
    const long now = base::raiseDescriptorLimit();
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ::_exit(after.rlim_cur == limit.rlim_max && (now == -1 || static_cast<rlim_t>(now) == after.rlim_cur) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mirel::test
