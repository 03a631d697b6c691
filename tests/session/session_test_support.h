#pragma once
// Shared pieces of the session tests: sessions with every field, a store over
// a private sessions folder with an injected clock and bus, folder snapshots,
// and Python as an independent reader of the files we write.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/event_bus.h"
#include "base/logging.h"
#include "base/manual_main_queue.h"
#include "session/session.h"
#include "session/session_store.h"
#include "support/temp_env.h"

namespace mirel::session::testing_support {

// 2025-03-01T14:05:09Z plus `seconds`.
Date dateAt(double seconds = 0);

TranscriptSegment makeSegment(double start, double end, std::string text,
                              std::optional<std::int64_t> speaker = std::nullopt,
                              std::optional<float> confidence = std::nullopt);

// Every field set; paths with "/", a non-ASCII name, tags, speaker names
// 0, 1 and 10, speaker segments and a confidence.
Session makeFullSession();

// Compares every field (sessions compare by id alone).
void expectSameFields(const Session& expected, const Session& actual);

// Name -> content of every entry below `folder` (folders as "<dir>").
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

// The session in a compressed session file.
Session readStored(const std::filesystem::path& file);

void writeCompressed(const std::filesystem::path& file, const std::string& json);

// Runs /usr/bin/python3 with `script` and `arg`; returns stdout. Fails the
// test when Python exits with an error.
std::string runPython(const std::string& script, const std::string& arg);

class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  ~StoreTest() override;

  std::unique_ptr<SessionStore> makeStore();
  std::filesystem::path file(const Session& s, const char* extension = ".json.gz") const {
    return folder / (s.id.toString() + extension);
  }
  std::filesystem::path file(const base::Uuid& id, const char* extension = ".json.gz") const {
    return folder / (id.toString() + extension);
  }

  test::TempDir temp;
  std::filesystem::path folder;  // <temp>/Mirel/sessions
  bool folderAvailable = true;
  Date now;
  base::EventBus bus;
  base::LogCapture logs;
  std::shared_ptr<base::ManualMainQueue> mainQueue;
};

}  // namespace mirel::session::testing_support
