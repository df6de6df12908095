/*
 * Keeps a list of notifications waiting for their time, stores it as JSON and hands due entries to
 * the desktop's notifier, whose button presses come back as events. Requests from the page and
 * entries from the schedule file are checked here and end up in the same structs. One mutex guards
 * the types, the pending list and the listeners. It is not recursive, so saveLocked expects it
 * held, while show and fireDue must be entered without it. Call load before the first change: a
 * save writes the whole state in memory and would otherwise replace the stored schedule.
 */
#include "host/notification_center.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/fs/atomic_file.h"

namespace obx::host {

using nlohmann::json;

namespace {

// Written by saveLocked and demanded by load. A file with another number is set aside, not
// converted, so raising this drops the schedules already stored unless load also learns to read
// the earlier layout.
constexpr int kFileVersion = 1;

// Treats a key that holds null like a missing key, so optional fields may be sent as null. The
// pointer refers into the object and is valid only while that object lives unchanged.
const json* member(const json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// The kind is tested before get_ref, which throws on a value that is not a string. An empty text
// counts as missing, and `what` names the owner in the message, as in "an action needs a non-empty
// text".
Result<std::string> requiredText(const json& object, const char* key, const char* what) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return fail(fmt::format("invalid args `{}`: {} needs a non-empty text", key, what));
  }
  return value->get<std::string>();
}

Result<std::uint32_t> readId(const json& value) {
  // Refuses the text "7" and also 7.0, which the JSON library holds as a floating point number.
  if (!value.is_number_integer()) return fail("invalid args `id`: expected an integer from 0 to 4294967295");
  // Large unsigned values are capped so the cast keeps them positive: 18446744073709551615 becomes
  // INT64_MAX and fails the upper bound below, where a plain cast would turn it into -1.
  const auto id = value.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX))
                                             : value.get<std::int64_t>();
  // Checked in 64 bits before narrowing: 4294967295 passes, while 4294967296 would wrap to 0 in
  // the cast below and collide with a real id.
  if (id < 0 || id > 0xFFFFFFFFLL) return fail("invalid args `id`: expected an integer from 0 to 4294967295");
  return static_cast<std::uint32_t>(id);
}

// Must keep producing what readActionTypes accepts, because load feeds the stored list back
// through that reader.
json typeToJson(const NotificationActionType& type) {
  json actions = json::array();
  for (const NotificationButton& button : type.actions) {
    actions.push_back({{"id", button.id}, {"title", button.title}, {"foreground", button.foreground}});
  }
  return {{"id", type.id}, {"actions", std::move(actions)}};
}

// An unset action type or icon is left out. inMemoryOnly needs no key, since saveLocked skips the
// entries that have it set.
json notificationToJson(const ScheduledNotification& notification) {
  json out = {{"id", notification.id},          {"title", notification.title},
              {"body", notification.body},      {"fireAt", notification.fireAt},
              {"extra", notification.extra}};
  if (notification.actionTypeId) out["actionTypeId"] = *notification.actionTypeId;
  if (notification.icon) out["icon"] = *notification.icon;
  return out;
}

// A failure here costs the whole file, because load sets it aside at the first entry that fails.
// Id, title and firing time are required; a missing body stays empty and a missing extra stays an
// empty object.
Result<ScheduledNotification> notificationFromFile(const json& entry) {
  if (!entry.is_object()) return fail("entry is not an object");
  ScheduledNotification notification;
  const json* id = member(entry, "id");
  if (id == nullptr) return fail("entry without id");
  auto parsed = readId(*id);
  if (!parsed) return fail(parsed.error());
  notification.id = parsed.value();
  const json* title = member(entry, "title");
  const json* body = member(entry, "body");
  const json* fireAt = member(entry, "fireAt");
  if (title == nullptr || !title->is_string() || (body != nullptr && !body->is_string()) || fireAt == nullptr ||
      !fireAt->is_number_integer()) {
    return fail("entry fields of the wrong kind");
  }
  notification.title = title->get<std::string>();
  if (body != nullptr) notification.body = body->get<std::string>();
  notification.fireAt = fireAt->get<std::int64_t>();
  if (const json* type = member(entry, "actionTypeId")) {
    if (!type->is_string()) return fail("actionTypeId is not a text");
    notification.actionTypeId = type->get<std::string>();
  }
  if (const json* extra = member(entry, "extra")) notification.extra = *extra;
  // An icon of another kind is ignored instead of refused, so it does not cost the reminder or the
  // file.
  if (const json* icon = member(entry, "icon"); icon != nullptr && icon->is_string()) notification.icon = icon->get<std::string>();
  return notification;
}

}  // namespace

// The action type is always present, as null when there is none, so the receiver finds the same
// keys each time. The foreground flag is left out; listeners read it from the struct.
json NotificationActionEvent::toJson() const {
  json shown = {{"id", notification.id},
                {"title", notification.title},
                {"body", notification.body},
                {"extra", notification.extra}};
  shown["actionTypeId"] = notification.actionTypeId ? json(*notification.actionTypeId) : json(nullptr);
  return {{"actionId", actionId}, {"notification", std::move(shown)}};
}

Result<NotificationRequest> readNotificationRequest(const json& request, std::int64_t now) {
  const json* options = request.is_object() ? member(request, "options") : nullptr;
  // An "options" object replaces the outer object entirely: with {"id": 3, "options": {"title":
  // "Hi"}} the id is not read. A request that is no object at all falls through to the title
  // error.
  const json& source = options != nullptr && options->is_object() ? *options : request;
  const json* title = source.is_object() ? member(source, "title") : nullptr;
  if (title == nullptr || !title->is_string()) return fail("invalid args `title`: a notification needs a title text");
  NotificationRequest out;
  ScheduledNotification& notification = out.notification;
  notification.title = title->get<std::string>();
  if (const json* id = member(source, "id")) {
    auto parsed = readId(*id);
    if (!parsed) return fail(parsed.error());
    notification.id = parsed.value();
    out.kept = true;
  }
  if (const json* body = member(source, "body")) {
    if (!body->is_string()) return fail("invalid args `body`: expected a text");
    notification.body = body->get<std::string>();
  }
  if (const json* icon = member(source, "icon")) {
    if (!icon->is_string()) return fail("invalid args `icon`: expected a text");
    notification.icon = icon->get<std::string>();
  }
  // Due immediately unless a schedule below replaces it.
  notification.fireAt = now;
  if (const json* schedule = member(source, "schedule")) {
    // Each missing or misshapen level yields a null pointer that the next line passes on, so the
    // single check on `date` covers them all.
    const json* at = schedule->is_object() ? member(*schedule, "at") : nullptr;
    const json* date = at != nullptr && at->is_object() ? member(*at, "date") : nullptr;
    if (date == nullptr || !date->is_number_integer()) {
      return fail("invalid args `schedule`: expected {at: {date: milliseconds since the epoch}}");
    }
    // Only a true boolean is refused; false, null or a value of another kind is read as a single
    // firing.
    if (const json* repeating = member(*at, "repeating"); repeating != nullptr && repeating->is_boolean() &&
                                                          repeating->get<bool>()) {
      return fail("invalid args `schedule`: repeating notifications are not supported");
    }
    // Without an id a waiting notification could be neither replaced nor cancelled later. `kept`
    // is already settled, because the id was read above.
    if (!out.kept) return fail("invalid args `id`: a scheduled notification needs an id");
    notification.fireAt = date->get<std::int64_t>();
  }
  if (const json* type = member(source, "actionTypeId")) {
    if (!type->is_string()) return fail("invalid args `actionTypeId`: expected a text");
    notification.actionTypeId = type->get<std::string>();
  }
  if (const json* extra = member(source, "extra")) {
    if (!extra->is_object()) return fail("invalid args `extra`: expected an object");
    notification.extra = *extra;
  }
  return out;
}

// All or nothing: one bad entry refuses the whole list, so callers never register half of it.
// Repeated ids pass here; registerActionTypes merges them and the last one wins.
Result<std::vector<NotificationActionType>> readActionTypes(const json& request) {
  const json* types = request.is_object() ? member(request, "types") : nullptr;
  if (types == nullptr || !types->is_array()) return fail("invalid args `types`: expected a list of action types");
  std::vector<NotificationActionType> out;
  for (const json& entry : *types) {
    if (!entry.is_object()) return fail("invalid args `types`: expected a list of action types");
    NotificationActionType type;
    auto id = requiredText(entry, "id", "an action type");
    if (!id) return fail(id.error());
    type.id = id.value();
    const json* actions = member(entry, "actions");
    if (actions == nullptr || !actions->is_array()) return fail("invalid args `actions`: expected a list of actions");
    for (const json& action : *actions) {
      if (!action.is_object()) return fail("invalid args `actions`: expected a list of actions");
      NotificationButton button;
      auto actionId = requiredText(action, "id", "an action");
      if (!actionId) return fail(actionId.error());
      auto actionTitle = requiredText(action, "title", "an action");
      if (!actionTitle) return fail(actionTitle.error());
      button.id = actionId.value();
      button.title = actionTitle.value();
      if (const json* foreground = member(action, "foreground")) {
        if (!foreground->is_boolean()) return fail("invalid args `foreground`: expected a boolean");
        button.foreground = foreground->get<bool>();
      }
      type.actions.push_back(std::move(button));
    }
    out.push_back(std::move(type));
  }
  return out;
}

// Nests the firing time under schedule.at.date, the shape readNotificationRequest reads, and
// includes whatever entries it is given, those held in memory only as well.
json pendingToJson(const std::vector<ScheduledNotification>& pending) {
  json out = json::array();
  for (const ScheduledNotification& notification : pending) {
    json entry = {{"id", notification.id},
                  {"title", notification.title},
                  {"body", notification.body},
                  {"schedule", {{"at", {{"date", notification.fireAt}, {"repeating", false}}}}},
                  {"extra", notification.extra}};
    entry["actionTypeId"] = notification.actionTypeId ? json(*notification.actionTypeId) : json(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

NotificationCenter::NotificationCenter(std::filesystem::path file, NotifierSource notifier, Clock clock,
                                       ActionListener onAction)
    : file_(std::move(file)), notifier_(std::move(notifier)), clock_(std::move(clock)), onAction_(std::move(onAction)) {}

void NotificationCenter::setActionListener(ActionListener onAction) {
  // The handler of a shown notification looks the listener up at the press, so a replacement also
  // takes effect for notifications already on screen.
  std::lock_guard lock(mutex_);
  onAction_ = std::move(onAction);
}

void NotificationCenter::addActionObserver(ActionListener observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void NotificationCenter::load() {
  std::lock_guard lock(mutex_);
  types_.clear();
  pending_.clear();
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // Renaming keeps the damaged content from being overwritten by the next save. A failed rename is
  // ignored and the center still starts empty. Both lists are cleared because types and earlier
  // entries may have been read before the bad one turned up.
  const auto setAside = [this] {
    std::error_code error;
    std::filesystem::rename(file_, std::filesystem::path(file_.string() + ".unreadable"), error);
    types_.clear();
    pending_.clear();
  };
  // With exceptions turned off, a syntax error gives a discarded value, which the next check
  // catches.
  json document = json::parse(text.str(), nullptr, false);
  if (document.is_discarded() || !document.is_object() || document.value("version", 0) != kFileVersion) {
    setAside();
    return;
  }
  const json* types = member(document, "actionTypes");
  const json* pending = member(document, "pending");
  if (types != nullptr) {
    auto parsed = readActionTypes(json{{"types", *types}});
    if (!parsed) return setAside();
    types_ = std::move(parsed).value();
  }
  if (pending != nullptr) {
    if (!pending->is_array()) return setAside();
    for (const json& entry : *pending) {
      auto notification = notificationFromFile(entry);
      if (!notification) return setAside();
      pending_.push_back(std::move(notification).value());
    }
  }
}

// The caller must hold mutex_. The whole file is rebuilt from memory, and both the error code and
// any exception from dumping or writing are turned into a Result, so callers have one failure
// path.
Result<void> NotificationCenter::saveLocked() {
  json types = json::array();
  for (const NotificationActionType& type : types_) types.push_back(typeToJson(type));
  json pending = json::array();
  for (const ScheduledNotification& notification : pending_)
    if (!notification.inMemoryOnly) pending.push_back(notificationToJson(notification));
  const json document = {{"version", kFileVersion}, {"actionTypes", std::move(types)}, {"pending", std::move(pending)}};
  try {
    std::error_code error;
    platform::createPrivateDirectories(file_.parent_path(), error);
    if (error) return fail(fmt::format("The notification schedule cannot be saved: {}", error.message()));
    platform::writeFileAtomic(file_, document.dump());
  } catch (const std::exception& error) {
    return fail(fmt::format("The notification schedule cannot be saved: {}", error.what()));
  }
  return {};
}

Result<void> NotificationCenter::registerActionTypes(const std::vector<NotificationActionType>& types) {
  std::lock_guard lock(mutex_);
  for (const NotificationActionType& type : types) {
    // Merges by id: a known type is overwritten in place, a new one is appended, and types not
    // named in the list stay registered.
    auto same = std::find_if(types_.begin(), types_.end(), [&](const auto& known) { return known.id == type.id; });
    if (same != types_.end()) {
      *same = type;
    } else {
      types_.push_back(type);
    }
  }
  return saveLocked();
}

Result<void> NotificationCenter::schedule(ScheduledNotification notification) {
  {
    std::lock_guard lock(mutex_);
    // Dropping the earlier entry first keeps ids unique in the list, so a later cancel or
    // replacement hits exactly one.
    std::erase_if(pending_, [&](const auto& known) { return known.id == notification.id; });
    pending_.push_back(std::move(notification));
    if (auto saved = saveLocked(); !saved) {
      pending_.pop_back();
      return saved;
    }
  }
  // Runs after the block because fireDue takes the mutex itself. It also shows other entries that
  // are due by now, and a failure to show does not turn into an error of this call.
  fireDue();
  return {};
}

Result<void> NotificationCenter::cancel(const std::vector<std::uint32_t>& ids) {
  std::lock_guard lock(mutex_);
  const std::size_t before = pending_.size();
  std::erase_if(pending_, [&](const auto& known) { return std::find(ids.begin(), ids.end(), known.id) != ids.end(); });
  // Nothing matched, so the file is not rewritten.
  if (pending_.size() == before) return {};
  return saveLocked();
}

std::vector<ScheduledNotification> NotificationCenter::pending() const {
  std::lock_guard lock(mutex_);
  // Returns a copy in the order of scheduling, not of firing time, which the caller can walk
  // without the lock.
  return pending_;
}

std::size_t NotificationCenter::fireDue() {
  std::vector<ScheduledNotification> due;
  {
    std::lock_guard lock(mutex_);
    // Read once for both the selection and the removal. With a second reading, an entry that
    // became due in between would be erased without having been shown. The clock runs under the
    // lock, so it must not call back into the center.
    const std::int64_t now = clock_();
    for (const ScheduledNotification& notification : pending_) {
      if (notification.fireAt <= now) due.push_back(notification);
    }
    if (due.empty()) return 0;
    std::erase_if(pending_, [now](const auto& notification) { return notification.fireAt <= now; });
    // Forgotten before shown: a crash right after must not show the reminder twice at the next start.
    (void)saveLocked();
  }
  // Entries with equal times keep the order in which they were scheduled. Sorting and showing
  // happen after the lock is released, since show takes it.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.fireAt < b.fireAt; });
  // A desktop without a notification server drops the reminder; nothing else can be done about it.
  for (const ScheduledNotification& notification : due) (void)show(notification);
  return due.size();
}

Result<void> NotificationCenter::showNow(const ScheduledNotification& notification) { return show(notification); }

// Must be called without the mutex held. The notifier is fetched anew each time, and a missing
// source or a null notifier becomes an error.
Result<void> NotificationCenter::show(const ScheduledNotification& notification) {
  std::shared_ptr<platform::Notifier> notifier = notifier_ ? notifier_() : nullptr;
  if (!notifier) return fail("No notification service is available.");
  platform::Notification shown;
  shown.title = notification.title;
  if (!notification.body.empty()) shown.body = notification.body;
  shown.icon = notification.icon;
  // Copied out so that the lock is free again during notify. The lookup happens at showing time,
  // so a type registered after the scheduling still supplies its buttons.
  std::optional<NotificationActionType> type;
  {
    std::lock_guard lock(mutex_);
    if (notification.actionTypeId) {
      auto found = std::find_if(types_.begin(), types_.end(),
                                [&](const auto& known) { return known.id == *notification.actionTypeId; });
      if (found != types_.end()) type = *found;
    }
  }
  // An unset or unknown action type still shows the notification, only without buttons or a
  // handler.
  if (type) {
    for (const NotificationButton& button : type->actions) shown.actions.push_back({button.id, button.title});
    // The notification and buttons are captured by value, because the caller's copy may be gone by
    // the time of the press. `this` is a plain pointer, so the center must outlive every handler
    // it has given out.
    shown.onAction = [this, notification, buttons = type->actions](const std::string& actionId) {
      auto button = std::find_if(buttons.begin(), buttons.end(), [&](const auto& b) { return b.id == actionId; });
      if (button == buttons.end()) return;
      ActionListener listener;
      std::vector<ActionListener> observers;
      {
        std::lock_guard lock(mutex_);
        // The listeners are copied and then called without the lock, so they may call back into
        // the center, for instance to cancel.
        listener = onAction_;
        observers = observers_;
      }
      const NotificationActionEvent event{actionId, notification, button->foreground};
      if (listener) listener(event);
      for (const auto& observer : observers) observer(event);
    };
  }
  return notifier->notify(shown);
}

std::optional<std::chrono::milliseconds> NotificationCenter::nextWakeDelay(std::chrono::milliseconds cap) const {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return std::nullopt;
  // The list is not sorted by time, so all of it is scanned.
  std::int64_t earliest = pending_.front().fireAt;
  for (const ScheduledNotification& notification : pending_) earliest = std::min(earliest, notification.fireAt);
  // An overdue entry gives zero instead of a negative wait: due at 1000 with the clock at 4000 is
  // -3000, raised to 0.
  const std::int64_t wait = std::max<std::int64_t>(0, earliest - clock_());
  return std::min(std::chrono::milliseconds(wait), cap);
}

bool NotificationCenter::notifierAvailable() const {
  // Asks the source again on each call, as show does, so the answer follows a notifier that is
  // installed later.
  std::shared_ptr<platform::Notifier> notifier = notifier_ ? notifier_() : nullptr;
  return notifier != nullptr && notifier->available();
}

}  // namespace obx::host
