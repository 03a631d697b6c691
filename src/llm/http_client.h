#pragma once
// The language-model service's HTTP over libcurl: one easy handle per
// request, a timeout per request, cancellation through a stop token, no
// redirects, certificates verified for https. The built-in endpoint never
// goes through a proxy (libcurl would send even 127.0.0.1 to http_proxy);
// the user's server follows the proxy settings of the environment.
//
//   HttpResponse r = sendHttpRequest({.method = "GET", .url = base + "/v1/models",
//                                     .timeout = 5s, .readBody = false}, stop);
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirel::llm {

// No answer: no connection, an unknown host, the timeout, a reply that is
// not HTTP, a stop request, or anything else libcurl reports; what() is
// libcurl's text.
class TransportError : public std::runtime_error {
 public:
  enum class Kind { notConnected, hostNotFound, timedOut, notHttp, cancelled, other };
  TransportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{5000};
  bool bypassProxy = false;
  // False: the status line and headers only; the body is not read.
  bool readBody = true;
  // A longer body is cut off there and the response marked.
  std::size_t maxBodyBytes = 8u << 20;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  bool bodyTooLarge = false;
};

// Throws TransportError. Call isUsableHttpUrl first: a URL libcurl refuses
// fails here as `other`.
HttpResponse sendHttpRequest(const HttpRequest& request, std::stop_token stop = {});

// libcurl's parser accepts it, the scheme is http or https, and it names a host.
bool isUsableHttpUrl(std::string_view url);

// The URL with any user:password part shown as "***", for lines a user or a
// log may see.
std::string redactedUrl(std::string_view url);

}  // namespace mirel::llm
