/*
 * Turns each error code into the fixed text that the exception classes pass to std::runtime_error,
 * so what() and describe() give the same words.
 */
#include "screen/screen_recording_error.h"

namespace mirel::screen {

std::string ScreenRecordingError::describe(Code code) {
  switch (code) {
    case Code::alreadyRecording: return "Screen recording is already in progress";
    case Code::notRecording: return "No screen recording is active";
    case Code::noDisplayAvailable: return "No display available for recording";
    case Code::noOutputURL: return "No output URL specified";
    case Code::noAssetWriter: return "Asset writer not initialized";
    case Code::cannotAddInput: return "Cannot add video input to asset writer";
    case Code::cannotAddAudioInput: return "Cannot add audio input to asset writer";
    case Code::cannotStartWriting: return "Cannot start asset writer";
    case Code::cannotCreateAssistant: return "Cannot create AVOutputSettingsAssistant";
    case Code::noVideoSettings: return "AVOutputSettingsAssistant has no video settings";
    case Code::encodingFailed: return "Video encoding failed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; with no default
  // label above, a compiler can warn when a new code has no text.
  return "Screen recording failed";
}

std::string ScreenRecordingManagerError::describe(Code code) {
  switch (code) {
    case Code::notEnabled: return "Screen recording is not enabled in settings";
    // The same words as ScreenRecordingError gives for its own alreadyRecording, so the two are
    // told apart by type, not by text.
    case Code::alreadyRecording: return "Screen recording is already in progress";
    case Code::cannotCreateURL: return "Cannot create video file URL";
  }
  return "Screen recording failed";
}

std::string ScreenshotManagerError::describe(Code code) {
  switch (code) {
    case Code::alreadyCapturing: return "Screenshot capture is already in progress";
    case Code::cannotCreateDirectory: return "Cannot create screenshots directory";
  }
  return "Screenshot capture failed";
}

}  // namespace mirel::screen
