/*
 * Connects settings, audio sources, models and sessions to a SettingsViewModel, with a fake sound
 * backend in place of the real one. The constructor makes the lasting services, while makeWindow()
 * copies the fixture's probes and flags as they stand at the call, so a test sets them first. Work
 * posted to the queue waits for runPending(), which waitFor() calls in a loop.
 */
#include "settings_fixture.h"

#include <thread>

#include "capture_fakes.h"

namespace mirel::ui::settings::test {

SettingsFixture::SettingsFixture() {
  // Comes first, so that anything asking for the shared queue while the services are built gets
  // this one.
  base::MainQueue::setShared(queue);
  common::registerDefaultSettings(store);
  audio::AudioSourceManager::Dependencies s;
  s.store = &store;
  s.authorization = std::make_shared<NoAuthorizationPrompt>();
  s.makeBackend = [this] {
    auto backend = std::make_shared<audio::test::FakeBackend>();
    // Asked anew for each backend, so a test can change the answer later. An unset function or an
    // empty answer leaves the backend without an error.
    if (soundServerContent) {
      if (auto error = soundServerContent()) {
        backend->contentError = audio::CaptureBackendError(audio::CaptureBackendError::Kind::unavailable, *error);
      }
    }
    return backend;
  };
  sources = std::make_unique<audio::AudioSourceManager>(std::move(s));
  transcription::ModelManager::Dependencies m;
  m.mainQueue = queue.get();
  m.eventBus = &bus;
  m.settings = &store;
  m.taskPool = &pool;
  models = std::make_unique<transcription::ModelManager>(std::move(m));
  updater = std::make_unique<platform::update::UpdaterController>();
  tzset();
  reopenStore();
}

SettingsFixture::~SettingsFixture() {
  // Stopping the pool first means that no task can post more work; what is already queued then
  // runs while the services it may use still exist.
  pool.shutdown();
  queue->runPending();
  sessionStore.reset();
  base::MainQueue::setShared(nullptr);
  tzset();
}

std::unique_ptr<SettingsViewModel> SettingsFixture::makeWindow(
    std::shared_ptr<speakers::SpeakerDiarizationService> service) {
  SettingsViewModel::Dependencies d;
  d.settings = &store;
  d.bus = &bus;
  d.queue = queue.get();
  d.pool = &pool;
  d.audioSourceManager = sources.get();
  d.modelManager = models.get();
  d.diarization = service ? std::move(service) : diarization;
  d.updater = updater.get();
  d.pendingTab = [this] { return pendingTab; };
  d.clearPendingTab = [this] { pendingTab.reset(); };
  d.accessibilityProbe = accessibilityProbe;
  d.screenRecordingProbe = screenRecordingProbe;
  d.showsActionCommands = showsActionCommands;
  d.sessionStore = sessionStore.get();
  d.transcriptState = transcript;
  d.retranscribingSession = [this] { return retranscribing; };
  d.postProcessor = postProcessor;
  d.tagsEdited = [this](const base::Uuid& id) { tagsEdited.push_back(id); };
  d.urlOpener = &opener;
  d.llmServerManager = llmServer;
  d.externalRequestTimeout = requestTimeout;
  d.printLine = printLine;
  // Runs last, so a test can override whatever was filled in above.
  if (adjustWindow) adjustWindow(d);
  return std::make_unique<SettingsViewModel>(std::move(d));
}

bool SettingsFixture::waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    queue->runPending();
    if (done()) return true;
    // Checked after done(), so the condition is tried at least once even with a limit of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SettingsFixture::reopenStore() {
  session::SessionStore::Dependencies d;
  d.sessionsDirectory = [this] {
    ++folderLookups;
    return std::optional(sessionsFolder());
  };
  d.now = [this] { return clock; };
  d.bus = &bus;
  d.loadThreads = 1;
  // The old store is gone before the new one starts. Windows hold a plain pointer to it, so make
  // them after reopening.
  sessionStore.reset();
  sessionStore = std::make_unique<session::SessionStore>(std::move(d));
}

session::Session SettingsFixture::seed(const std::string& name, double daysAgo, std::set<std::string> tags,
                                       const std::function<void(session::Session&)>& edit) {
  session::Session s;
  s.id = base::Uuid::random();
  s.name = name;
  s.createdAt = s.updatedAt =
      clock - std::chrono::duration_cast<session::Date::duration>(std::chrono::duration<double>(daysAgo * 86400));
  s.tags = std::move(tags);
  // Runs just before saving, so it can replace any field set above.
  if (edit) edit(s);
  sessionStore->saveSession(s);
  return s;
}

bool SettingsFixture::listed(const base::Uuid& id) const {
  for (const auto& s : sessionStore->sessions()) {
    if (s.id == id) return true;
  }
  return false;
}

}  // namespace mirel::ui::settings::test
