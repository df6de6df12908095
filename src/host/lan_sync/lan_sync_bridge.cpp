// Bridge requests: one pending entry per request id, answered at most once. The waiter sleeps on a
// timer set to the answer's deadline; an answer is stored under the pending lock (which also removes
// the entry) and then cancels the timer on the waiter's executor, so whichever comes first, the
// answer or the deadline, decides under that lock.
#include "host/lan_sync/lan_sync.h"

namespace obx::host::lan_sync {

struct PendingBridgeRequest {
  explicit PendingBridgeRequest(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<LanSyncBridgeAnswer> answer;  // written under LanSyncState::pendingMutex
};

asio::awaitable<Result<Json>> bridgeRequest(std::shared_ptr<LanSyncState> state, std::string op, Json payload) {
  std::optional<LanSyncEmitter> emitter;
  {
    std::lock_guard guard(state->appMutex);
    emitter = state->appHandle;
  }
  if (!emitter) co_return fail("LAN sync host app handle is not available.");

  const std::string requestId = randomRequestId();
  auto pending = std::make_shared<PendingBridgeRequest>(co_await asio::this_coro::executor);
  pending->timer.expires_at(asio::steady_timer::time_point::max());
  {
    std::lock_guard guard(state->pendingMutex);
    state->pendingRequests[requestId] = pending;
  }
  Result<void> emitted = [&]() -> Result<void> {
    try {
      return (*emitter)(kBridgeRequestEvent, Json{{"requestId", requestId}, {"op", op}, {"payload", std::move(payload)}});
    } catch (const std::exception& error) {
      return fail(error.what());
    }
  }();
  if (!emitted) {
    std::lock_guard guard(state->pendingMutex);
    state->pendingRequests.erase(requestId);
    co_return fail("Failed to dispatch LAN sync bridge request: " + emitted.error());
  }

  // The listener may have answered during the emit: then the timer is already cancelled or the
  // answer is there; the deadline is set only when neither has happened.
  // Callers run on a strand, so the cancel an answer posts runs after this wait has begun.
  bool answered = false;
  {
    std::lock_guard guard(state->pendingMutex);
    answered = pending->answer.has_value();
    if (!answered) pending->timer.expires_after(state->options().bridgeTimeout);
  }
  boost::system::error_code ignored;
  if (!answered) co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));

  std::optional<LanSyncBridgeAnswer> answer;
  {
    std::lock_guard guard(state->pendingMutex);
    const auto found = state->pendingRequests.find(requestId);
    if (found != state->pendingRequests.end() && found->second == pending) {
      state->pendingRequests.erase(found);
      co_return fail("LAN sync bridge request timed out.");
    }
    answer = std::move(pending->answer);
  }
  if (!answer) co_return fail("LAN sync bridge channel closed.");
  if (answer->error) co_return fail(*answer->error);
  if (answer->result) co_return std::move(*answer->result);
  co_return fail("LAN sync bridge returned no result.");
}

Result<void> answerLanSyncBridgeRequest(LanSyncState& state, const std::string& requestId, LanSyncBridgeAnswer answer) {
  std::lock_guard guard(state.pendingMutex);
  const auto found = state.pendingRequests.find(requestId);
  if (found == state.pendingRequests.end()) return fail("Unknown LAN sync bridge request.");
  std::shared_ptr<PendingBridgeRequest> pending = found->second;
  state.pendingRequests.erase(found);
  if (answer.result && answer.result->is_null()) answer.result.reset();
  pending->answer = std::move(answer);
  // The timer belongs to the waiter's executor: cancel it there.
  asio::post(pending->timer.get_executor(), [pending] { pending->timer.cancel(); });
  return {};
}

}  // namespace obx::host::lan_sync
