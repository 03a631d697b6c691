#pragma once
// The items of the two session actions menus (the stored session's in the
// detail toolbar, the live session's in the live panel), built from plain
// facts so both menus and their tests share one table. No Qt, no disk: the
// caller works out which media paths may be offered (see session_media.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/session.h"

namespace mirel::ui::popover {

struct SessionMenuItem {
  enum class Kind { button, submenu, divider };
  Kind kind = Kind::button;
  // What choosing it does: "copy", "openVideosFolder", "openVideo",
  // "openScreenshots", "rename", "transcribe:<model id>", "generateAll:basic",
  // "generateAll:detailed", "title", "summary:basic", "summary:detailed",
  // "tags", "sentiment", "delete"; empty for dividers and submenus.
  std::string action;
  std::string label;
  std::string symbol;
  bool shown = true;
  bool enabled = true;
  bool checked = false;
  bool destructive = false;
  std::vector<SessionMenuItem> submenu;
};

struct SessionMenuFacts {
  bool live = false;
  // None: the live menu's id the store no longer knows.
  std::optional<session::Session> session;
  bool llmEnabled = false;
  bool generatingTitle = false, generatingSummary = false, generatingTags = false, generatingSentiment = false,
       generatingAll = false;
  bool anyRetranscription = false;
  struct Model {
    std::string id, name;
  };
  // The downloaded models that transcribe, in catalogue order.
  std::vector<Model> models;
  // Which media items the session may offer (paths inside its own folder).
  enum class Video { none, folder, file };
  Video video = Video::none;
  bool screenshots = false;
};

// Every item in menu order, hidden ones with `shown` false.
std::vector<SessionMenuItem> buildSessionMenu(const SessionMenuFacts& facts);

// What re-transcribing the session with the model named would replace of
// the user's own work, as the confirmation says it; none when the user
// changed nothing by hand and it can start without asking.
std::optional<std::string> retranscriptionWarning(const session::Session& session, const std::string& modelName,
                                                  bool llmEnabled);

// The words a generation needs before AI items are offered.
inline constexpr std::int64_t kMinimumAiWords = 50;

}  // namespace mirel::ui::popover
