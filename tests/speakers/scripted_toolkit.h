#pragma once
// A diarization toolkit whose answers the test writes: offline results,
// online results per call, failures at any step, and a gate that holds the
// offline preparation so a second caller can be seen waiting.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speakers/diarization_toolkit.h"

namespace mirel::speakers::test {

struct ToolkitScript {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::filesystem::path> folder;
  bool present = true;
  ToolkitResult offline;
  // (samples, time offset, index of the diarizer made) -> result; throws to fail.
  std::function<ToolkitResult(std::span<const float>, double, int)> online;
  std::optional<std::string> failPrepareOffline;
  std::optional<std::string> failModelPair;
  bool holdPrepare = false;
  int prepareCalls = 0;
  int onlineMade = 0;
  std::vector<OfflineConfig> offlineConfigs;
  std::vector<RealtimeConfig> realtimeConfigs;
  // Per diarizer: label to embedding its speaker manager knows.
  std::map<std::string, std::vector<float>> managerEmbeddings;

  void release() {
    std::lock_guard lock(mutex);
    holdPrepare = false;
    changed.notify_all();
  }
};

std::unique_ptr<DiarizationToolkit> makeScriptedToolkit(std::shared_ptr<ToolkitScript> script);

}  // namespace mirel::speakers::test
