/*
 * Pairs each failure kind with a finished sentence for the user. The constructor is private, so
 * new errors come from these factories and a kind can't be given some other text. The messages
 * that carry a model name and numbers are formatted into fixed buffers, where snprintf cuts an
 * overlong text and still terminates it.
 */
#include "llm/llm_error.h"

#include <cstdio>

namespace mirel::llm {

LLMError LLMError::invalidURL(const std::string& baseUrl) {
  return {Kind::invalidURL, "Invalid LLM server URL: " + baseUrl};
}
// The code is stored as well as printed, so callers can test statusCode() without parsing the
// text; the other factories leave it at 0.
LLMError LLMError::httpError(int statusCode) {
  return {Kind::httpError, "HTTP error " + std::to_string(statusCode) + " from LLM server", statusCode};
}
LLMError LLMError::apiError(const std::string& message) { return {Kind::apiError, "LLM API error: " + message}; }
LLMError LLMError::unavailable() {
  return {Kind::unavailable, "LLM server is not running. Please enable AI features in Settings."};
}
LLMError LLMError::invalidResponse() {
  return {Kind::invalidResponse, "Received an invalid response from the LLM server"};
}
LLMError LLMError::noModelSelected() {
  return {Kind::noModelSelected, "No LLM model selected. Please choose a model in Settings > AI."};
}
LLMError LLMError::parseError() { return {Kind::parseError, "Failed to parse response from LLM server"}; }
LLMError LLMError::transcriptTooShort() {
  return {Kind::transcriptTooShort, "Transcript is too short to generate summary"};
}

// The caller has already compared the two times; nothing is checked here. Both are rounded to
// whole seconds: 95.4 and 60 read "about 95 s" and "the 60 s allowed".
LLMError LLMError::tooSlow(const std::string& modelName, double estimateSeconds, double timeoutSeconds) {
  char text[320];
  std::snprintf(text, sizeof text,
                "%s would need about %.0f s for this prompt alone on this computer, more than the %.0f s allowed. "
                "Choose a smaller model in Settings.",
                modelName.c_str(), estimateSeconds, timeoutSeconds);
  return LLMError(Kind::tooSlow, text);
}

// %g prints no needless decimals: 60.0 becomes "60", 2.5 stays "2.5". `external` changes only the
// advice, since a user can check their own server but not the built-in one.
LLMError LLMError::timedOut(const std::string& modelName, double timeoutSeconds, bool external) {
  char text[400];
  std::snprintf(text, sizeof text, "The language model %s did not answer within %g s. %s", modelName.c_str(),
                timeoutSeconds,
                external ? "Check that your server is running and not busy, or choose a smaller model in Settings > AI."
                         : "Try again when the computer is less busy, or choose a smaller model in Settings > AI.");
  return LLMError(Kind::timedOut, text);
}

// maxTokens is the limit that cut the answer, given so that the user can tell this from a
// time-out.
LLMError LLMError::incomplete(const std::string& modelName, int maxTokens) {
  char text[400];
  std::snprintf(text, sizeof text,
                "The language model %s stopped at its limit of %d tokens before finishing its answer, so nothing "
                "was stored. Try again, or choose another model in Settings > AI.",
                modelName.c_str(), maxTokens);
  return LLMError(Kind::incomplete, text);
}

}  // namespace mirel::llm
