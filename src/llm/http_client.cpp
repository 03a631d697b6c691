/*
 * Runs one blocking HTTP exchange on a fresh curl handle and turns the outcome into an
 * HttpResponse or a TransportError. sendHttpRequest keeps a Transfer on its stack and gives its
 * address to two callbacks that curl runs inside curl_easy_perform: onBody fills the response,
 * onProgress passes on a stop request. An HTTP error status such as 404 is a normal return; only a
 * failed transfer throws, with its kind chosen by kindOf. The two URL helpers send nothing.
 */
#include "llm/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace mirel::llm {

namespace {

// curl_global_init has to come before other curl work. Threads arriving together wait in call_once
// until the first has finished it.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  // Borrowed from the caller of sendHttpRequest, which blocks until the transfer ends, so the
  // pointer stays valid in the callbacks.
  const HttpRequest* request = nullptr;
  std::stop_token stop;
  HttpResponse response;
  bool stoppedReading = false;  // the body was not wanted, or too long
};

// Returning less than `bytes` makes curl end the transfer with CURLE_WRITE_ERROR. stoppedReading
// marks that as deliberate, so that sendHttpRequest doesn't report it as a failure.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer->request->readBody) {
    transfer->stoppedReading = true;
    return 0;
  }
  auto& body = transfer->response.body;
  // With a limit of 10, 8 bytes held and 5 arriving, 13 > 10, so 2 are kept and the body ends at
  // exactly 10. A body that just reaches the limit isn't marked. The subtraction can't wrap, as
  // the body never grows past the limit.
  if (body.size() + bytes > transfer->request->maxBodyBytes) {
    body.append(data, transfer->request->maxBodyBytes - body.size());
    transfer->response.bodyTooLarge = true;
    transfer->stoppedReading = true;
    return 0;
  }
  body.append(data, bytes);
  return bytes;
}

// Non-zero makes curl abort with CURLE_ABORTED_BY_CALLBACK, which kindOf reports as cancelled.
// curl also calls this while no data flows, so a stop request gets through to a silent server's
// transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

TransportError::Kind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return TransportError::Kind::notConnected;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::Kind::hostNotFound;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::timedOut;
    // A reply that is no HTTP/1.x (curl takes it for HTTP/0.9, which it
    // refuses), or whose head it cannot read. The scheme was checked before
    // sending, so the first can only come from the reply.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      return TransportError::Kind::notHttp;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportError::Kind::cancelled;
    default:
      return TransportError::Kind::other;
  }
}

}  // namespace

HttpResponse sendHttpRequest(const HttpRequest& request, std::stop_token stop) {
  initialiseCurl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw TransportError(TransportError::Kind::other, "Could not create an HTTP transfer");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw TransportError(TransportError::Kind::other, "Could not build the request headers");
    // Appending to a non-empty list returns the same head, so the old pointer must be released
    // first: reset alone would free the list it had just taken. When the append fails, `headers`
    // still owns the old list and frees it.
    headers.release();
    headers.reset(grown);
  }
  // libcurl adds "Expect: 100-continue" to larger bodies and waits for it;
  // a plain POST goes out at once.
  if (request.method == "POST") {
    // A header name with nothing after the colon tells curl to leave that header out.
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown) {
      headers.release();
      headers.reset(grown);
    }
  }

  Transfer transfer;
  transfer.request = &request;
  transfer.stop = std::move(stop);
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which doesn't suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, from connecting to the last body byte. Zero would mean no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this onProgress would not run and a stop request
  // would go unseen.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (request.bypassProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so the body must stay alive until curl_easy_perform
    // returns. The explicit size lets it contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  // A write error that onBody caused on purpose counts as success: the status line came before the
  // body, so the status is already known.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stoppedReading)) {
    std::string message = curl_easy_strerror(code);
    if (error[0]) message += std::string(": ") + error;
    throw TransportError(kindOf(code), message);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

bool isUsableHttpUrl(std::string_view url) {
  initialiseCurl();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return false;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &value, 0) == CURLUE_OK && value) out = value;
    // curl allocates the string, so it is freed here once copied; curl_free accepts the null left
    // by a failed get.
    curl_free(value);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  return (scheme == "http" || scheme == "https") && !part(CURLUPART_HOST).empty();
}

std::string redactedUrl(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Only the part before the first slash, question mark or hash can hold a login, so an @ later in
  // the path changes nothing.
  const auto authorityEnd = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, authorityEnd == std::string_view::npos ? std::string_view::npos : authorityEnd - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out.append(url.substr(start + at));
  return out;
}

}  // namespace mirel::llm
