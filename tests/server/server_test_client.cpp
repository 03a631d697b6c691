/*
 * Drives an HTTP server over loopback in two ways. httpRequest runs one blocking libcurl transfer
 * whose callbacks fill an HttpReply and hand complete events to the caller. RawConnection moves
 * bytes over a TCP socket and parks what it has read but not yet returned in pending_, so replies
 * that arrive together can be taken one by one. ServerTest starts a server on port 0 before each
 * test, reads the bound port back to build its URLs, and posts through httpRequest.
 */
#include "server_test_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace mirel::test {
namespace {

// Reaches onBody through CURLOPT_WRITEDATA. Both pointers refer to objects that outlive
// curl_easy_perform, so nothing is owned here. eventBuffer holds the start of an event whose blank
// line has not arrived yet.
struct Transfer {
  HttpReply* reply;
  const RequestOptions* options;
  std::string eventBuffer;
  bool aborted = false;
};

// libcurl may cut the body anywhere, so events are taken from eventBuffer and not from the chunk:
// "data: a\n" followed by "\ndata: b" yields "data: a" on the second call and leaves "data: b"
// waiting. The reply's body receives the bytes as well, even those of an event that ends the
// transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->reply->body.append(data, n);
  if (t->options->onEvent) {
    t->eventBuffer.append(data, n);
    std::size_t end;
    while ((end = t->eventBuffer.find("\n\n")) != std::string::npos) {
      std::string event = t->eventBuffer.substr(0, end);
      t->eventBuffer.erase(0, end + 2);
      // libcurl stops when the callback returns a count other than the one it was given, and
      // curlCode then becomes CURLE_WRITE_ERROR.
      if (!t->options->onEvent(event)) return 0;  // aborts the transfer
    }
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    reply->headers.clear();  // a 100 Continue came first
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    reply->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts for bytes above
    // 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // When a header is repeated, the one that arrived first is returned.
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

HttpReply httpRequest(const std::string& url, const RequestOptions& options) {
  HttpReply reply;
  Transfer transfer{&reply, &options, {}, false};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Turns off proxies for every host, so proxy variables in the environment cannot divert loopback
  // requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (std::getenv("MIREL_TEST_CURL_VERBOSE")) curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // NOBODY tells libcurl to expect no body after a HEAD; changing only the method word would leave
  // it waiting for one. A GET with a body needs the custom method because POSTFIELDS switches the
  // request to POST.
  if (options.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (options.method != "GET" || options.body) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  if (options.body) {
    // libcurl keeps this pointer without copying, so options must live until the transfer ends.
    // The explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  reply.curlCode = curl_easy_perform(curl);
  // Stays 0 when no response arrived, for instance after a refused connection.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// "a\n\nb\n\n" gives "a" and "b", with no empty event at the end; an empty body gives no events.
std::vector<std::string> splitEvents(const std::string& body) {
  std::vector<std::string> events;
  std::size_t start = 0, end;
  while ((end = body.find("\n\n", start)) != std::string::npos) {
    events.push_back(body.substr(start, end - start));
    start = end + 2;
  }
  if (start < body.size()) events.push_back(body.substr(start));  // a torn tail shows up in assertions
  return events;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() { close(); }

int RawConnection::readReply(int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  char buf[65536];
  for (;;) {
    // The buffer is searched before the socket is read, because an earlier recv may already have
    // brought in this reply.
    const auto headEnd = pending_.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const auto length = pending_.find("Content-Length: ");
      if (length == std::string::npos || length > headEnd) return -1;
      // With the blank line at 60 and a length of 5, the reply ends at 60 + 4 + 5 = 69. The 16
      // skips "Content-Length: ", and stoul stops at the carriage return.
      const std::size_t end = headEnd + 4 + std::stoul(pending_.substr(length + 16));
      if (pending_.size() >= end) {
        // "HTTP/1.1 " is nine characters long, so the status digits start at offset 9.
        const int status = std::stoi(pending_.substr(9, 3));
        pending_.erase(0, end);
        return status;
      }
    }
    if (fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    pollfd p{fd_, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to its deadline check even when the server
    // stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing; the old number could by then
  // belong to another descriptor.
  fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process. send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawConnection::readUntilClosed(int limitMs) {
  std::string all = std::move(pending_);
  pending_.clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  char buf[65536];
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

std::string RawConnection::readUntil(const std::string& text, int limitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  char buf[65536];
  // The whole buffer is searched again after each recv, so text split across two of them is still
  // found.
  while (pending_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  // Bytes that came after the text are returned too, so nothing is left for the next read. On a
  // timeout the caller gets what has arrived.
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

bool RawConnection::closedByServer(int limitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  char buf[4096];
  // Data still arriving is read and dropped, since the close only shows once the bytes ahead of it
  // are consumed.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

void ServerTest::SetUp() {
  server_ = std::make_unique<server::ServerManager>("127.0.0.1", 0, pool_);
  server_->startInBackground();
  ASSERT_TRUE(server_->isRunning());
  ASSERT_GT(server_->boundPort(), 0);
}

void ServerTest::TearDown() {
  pool_->release();
  server_->stop();
}

std::string ServerTest::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

HttpReply ServerTest::post(const std::string& body, std::vector<std::string> headers) {
  RequestOptions options;
  options.method = "POST";
  options.body = body;
  headers.push_back("Content-Type: application/json");
  // A header without a value removes the one libcurl would add itself, so a large body is sent
  // without waiting for 100 Continue.
  headers.push_back("Expect:");
  options.headers = std::move(headers);
  return httpRequest(url("/v1/chat/completions"), options);
}

}  // namespace mirel::test
