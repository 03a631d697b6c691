#pragma once
// Chat templates as model repositories ship them (the Jinja language),
// rendered the way the reference Python stack renders them: trim_blocks and
// lstrip_blocks on, one trailing newline of the source dropped, filters
// binding tighter than "+", undefined values falsy and printed empty, "set"
// scoped to its loop unless it writes a namespace, slices, tojson as Python's
// json.dumps, loop controls, raise_exception and strftime_now.
//
//   ChatTemplate t(source);                        // throws TemplateError
//   nlohmann::ordered_json vars = {{"messages", messages}, {"add_generation_prompt", true}};
//   std::string prompt = t.render(vars);            // throws TemplateError
//
// Rendering reaches no file and no environment: include, import and extends
// are errors, as is every construct this renderer lacks; each error names its
// line and column. Output, loop steps and nesting are bounded.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirel::lm {

class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by the template itself (raise_exception): what() is the template's
// own text, nothing added.
class TemplateRaised : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

struct TemplateLimits {
  std::size_t maxOutputBytes = 16u << 20;
  std::size_t maxSteps = 10'000'000;  // loop iterations and output writes
  int maxDepth = 200;                 // nested expressions and blocks
};

class ChatTemplate {
 public:
  // The clock strftime_now reads; the system clock by default.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit ChatTemplate(std::string_view source, TemplateLimits limits = {});
  ~ChatTemplate();
  ChatTemplate(ChatTemplate&&) noexcept;
  ChatTemplate& operator=(ChatTemplate&&) noexcept;

  void setClock(Clock clock);

  // `variables` is a JSON object; its members are the template's globals.
  std::string render(const nlohmann::ordered_json& variables) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirel::lm
