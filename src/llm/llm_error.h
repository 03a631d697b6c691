#pragma once
// The failures the language-model service raises itself; what() is the text
// a user is shown.
#include <stdexcept>
#include <string>

namespace mirel::llm {

class LLMError : public std::runtime_error {
 public:
  enum class Kind {
    invalidURL,
    httpError,
    apiError,
    unavailable,
    invalidResponse,
    noModelSelected,
    parseError,
    transcriptTooShort,  // part of the type; no operation raises it
    tooSlow,             // the prompt alone would outlast the time-out on this machine
    timedOut,            // no answer within the request's time-out
    incomplete,          // the answer was cut at max_tokens
  };

  static LLMError invalidURL(const std::string& baseUrl);
  static LLMError httpError(int statusCode);
  static LLMError apiError(const std::string& message);
  static LLMError unavailable();
  static LLMError invalidResponse();
  static LLMError noModelSelected();
  static LLMError parseError();
  static LLMError transcriptTooShort();
  static LLMError tooSlow(const std::string& modelName, double estimateSeconds, double timeoutSeconds);
  static LLMError timedOut(const std::string& modelName, double timeoutSeconds, bool external);
  static LLMError incomplete(const std::string& modelName, int maxTokens);

  Kind kind() const { return kind_; }
  int statusCode() const { return statusCode_; }  // httpError only

 private:
  LLMError(Kind kind, const std::string& description, int statusCode = 0)
      : std::runtime_error(description), kind_(kind), statusCode_(statusCode) {}
  Kind kind_;
  int statusCode_;
};

}  // namespace mirel::llm
