#pragma once
// Stand-ins for the running application until their subsystems land: each
// says what it cannot do (logged, or a clear error) and never pretends to
// have done work it did not do.
#include <memory>

#include "app/core/download_overlay_window.h"
#include "app/core/engine_binding.h"
#include "app/core/hotkey_manager.h"
#include "app/core/notification_service.h"
#include "app/core/overlay_window.h"
#include "app/core/popover_controller.h"
#include "app/core/status_item.h"
#include "app/core/updater_controller.h"
#include "audio/alert_presenter.h"

namespace mirel::app {

// An engine whose load fails with `reason`.
std::shared_ptr<transcription::TranscriptionEngine> makeUnavailableEngine(std::string reason);
// Whisper engines on the Whisper adapter, EmbeddingGemma on its engine
// (whose load says when the system has no Core ML runtime), Voxtral on
// VoxtralService with its decoding settings applied in the engine's order.
// Engines read `settings` (null: the process-wide store).
EngineFactory defaultEngineFactory(base::SettingsStore* settings = nullptr);

// Shell parts that only log what they were asked to show.
std::shared_ptr<StatusItem> makeLoggingStatusItem();
std::shared_ptr<PopoverController> makeLoggingPopover();
std::shared_ptr<OverlayWindow> makeLoggingOverlay();
std::shared_ptr<DownloadOverlayWindow> makeLoggingDownloadOverlay();
std::shared_ptr<NotificationService> makeLoggingNotificationService();
std::shared_ptr<HotkeyManager> makeLoggingHotkeyManager();
std::shared_ptr<UpdaterController> makePackageManagerUpdater();
// Logs the alert and answers with its last button (the dismissing one).
std::shared_ptr<audio::AlertPresenter> makeLoggingAlertPresenter();

}  // namespace mirel::app
