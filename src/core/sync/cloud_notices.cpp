/*
 * Keeps a notice socket open and turns accepted notices into delayed pulls. connect() gets an
 * address from the prepare port, drops the old socket and opens the next; a failure on the way or
 * a later close leads to scheduleReconnect(), whose timer calls connect() again. Callbacks hold a
 * weak pointer, so the client must be owned by a shared_ptr, and socket handlers also compare
 * their generation with the current one. Nothing clears stopped_, so a stopped client stays
 * stopped.
 */
#include "core/sync/cloud_notices.h"

#include <algorithm>

namespace obx::core::sync {

namespace {

// Empties the member before calling the operation, so a nested cancel finds nothing and the
// operation runs once.
void cancel(CloudTimerCancel& timer) {
  if (timer) {
    auto stop = std::move(timer);
    timer = {};
    stop();
  }
}

}  // namespace

CloudNoticeClient::~CloudNoticeClient() {
  cancel(reconnectTimer_);
  cancel(noticeTimer_);
  dropSocket();
}

void CloudNoticeClient::start() { connect(); }

// The generation goes up before close(), so whatever the old socket still delivers is already out
// of date.
void CloudNoticeClient::dropSocket() {
  ++generation_;
  open_ = false;
  if (socket_) {
    auto socket = std::move(socket_);
    socket->close();
  }
}

void CloudNoticeClient::connect() {
  if (stopped_ || connecting_ || !ports_.shouldRun || !ports_.shouldRun()) return;
  // Stays set until prepare answers, which may be later; a connect() in between, say from
  // online(), starts no second sign-in.
  connecting_ = true;
  std::weak_ptr<CloudNoticeClient> weak = weak_from_this();
  ports_.prepare([weak](std::optional<std::string> url) {
    auto self = weak.lock();
    if (!self) return;
    self->connecting_ = false;
    if (self->stopped_) return;
    if (!url) {
      self->scheduleReconnect();
      return;
    }
    self->dropSocket();
    // Read after dropSocket(), which raised it; an earlier value would make the new handlers stale
    // from the start.
    const std::uint64_t generation = self->generation_;
    CloudNoticeSocketHandlers handlers;
    handlers.onOpen = [weak, generation] {
      auto client = weak.lock();
      if (!client || client->generation_ != generation || client->stopped_) return;
      client->open_ = true;
      client->delayMs_ = kCloudReconnectInitialMs;
      if (client->socket_) client->socket_->send(cloudRegisterFrame(client->ports_.deviceId ? client->ports_.deviceId() : ""));
    };
    handlers.onText = [weak, generation](std::string text) {
      if (auto client = weak.lock()) client->onText(generation, text);
    };
    handlers.onClose = [weak, generation] {
      if (auto client = weak.lock()) client->onClose(generation);
    };
    self->socket_ = self->ports_.open(*url, std::move(handlers));
    if (!self->socket_) self->scheduleReconnect();
  });
}

void CloudNoticeClient::onText(std::uint64_t generation, const std::string& text) {
  if (generation != generation_ || stopped_) return;
  const auto frame = parseCloudNoticeFrame(text);
  const auto* notice = std::get_if<CloudChangeNotice>(&frame);
  if (!notice) return;  // nearby-relay messages: nothing on this channel subscribes a session
  // Comes before the revision is recorded, so a notice skipped by a non-writer does not use up its
  // revision.
  if (!ports_.isWriter || !ports_.isWriter()) return;
  if (notice->revision <= lastRevision_) return;
  lastRevision_ = notice->revision;
  cancel(noticeTimer_);
  std::weak_ptr<CloudNoticeClient> weak = weak_from_this();
  const CloudChangeNotice last = *notice;
  noticeTimer_ = ports_.schedule(kCloudNoticeDebounceMs, [weak, last] {
    auto client = weak.lock();
    if (!client || client->stopped_) return;
    client->noticeTimer_ = {};
    if (client->ports_.pull) client->ports_.pull(last);
  });
}

void CloudNoticeClient::onClose(std::uint64_t generation) {
  if (generation != generation_) return;
  socket_.reset();
  open_ = false;
  // Makes a second close of the same socket stale, so it cannot schedule another reconnect.
  ++generation_;
  if (!stopped_) scheduleReconnect();
}

void CloudNoticeClient::scheduleReconnect() {
  if (stopped_ || !ports_.shouldRun || !ports_.shouldRun()) return;
  cancel(reconnectTimer_);
  std::weak_ptr<CloudNoticeClient> weak = weak_from_this();
  reconnectTimer_ = ports_.schedule(delayMs_, [weak] {
    auto client = weak.lock();
    if (!client) return;
    client->reconnectTimer_ = {};
    client->connect();
  });
  // Doubled after use: 16'000 would give 32'000 and is held at 30'000.
  delayMs_ = std::min(delayMs_ * 2, kCloudReconnectMaxMs);
}

void CloudNoticeClient::online() {
  if (stopped_ || !ports_.shouldRun || !ports_.shouldRun()) return;
  delayMs_ = kCloudReconnectInitialMs;
  cancel(reconnectTimer_);
  connect();
}

void CloudNoticeClient::stop() {
  stopped_ = true;
  cancel(reconnectTimer_);
  cancel(noticeTimer_);
  dropSocket();
}

}  // namespace obx::core::sync
