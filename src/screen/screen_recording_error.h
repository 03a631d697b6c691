/*
 * Defines three exception types of one pattern: a code for callers that branch, and a text built
 * from it once, at construction, for those that only print what().
 */
#pragma once
// What the screen movie's capture and its manager throw, with the texts the
// user and the logs see.
#include <stdexcept>
#include <string>

namespace mirel::screen {

class ScreenRecordingError : public std::runtime_error {
 public:
  enum class Code {
    alreadyRecording,
    notRecording,
    noDisplayAvailable,
    noOutputURL,
    noAssetWriter,
    cannotAddInput,
    cannotAddAudioInput,
    cannotStartWriting,
    cannotCreateAssistant,
    noVideoSettings,
    encodingFailed,
  };
  // describe() is static because it runs for the base class, before code_ is set.
  explicit ScreenRecordingError(Code code) : std::runtime_error(describe(code)), code_(code) {}
  Code code() const { return code_; }
  static std::string describe(Code code);

 private:
  Code code_;
};

// Shares no base with ScreenRecordingError beyond std::runtime_error, so a catch of one lets the
// other pass; ScreenMovieRecorder::startRecording() can throw either.
class ScreenRecordingManagerError : public std::runtime_error {
 public:
  enum class Code { notEnabled, alreadyRecording, cannotCreateURL };
  explicit ScreenRecordingManagerError(Code code) : std::runtime_error(describe(code)), code_(code) {}
  Code code() const { return code_; }
  static std::string describe(Code code);

 private:
  Code code_;
};

class ScreenshotManagerError : public std::runtime_error {
 public:
  enum class Code { alreadyCapturing, cannotCreateDirectory };
  explicit ScreenshotManagerError(Code code) : std::runtime_error(describe(code)), code_(code) {}
  Code code() const { return code_; }
  static std::string describe(Code code);

 private:
  Code code_;
};

}  // namespace mirel::screen
