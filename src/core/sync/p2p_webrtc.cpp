/*
 * Runs a peer-to-peer data channel over GStreamer's webrtcbin. WebRtcPeer owns a pipeline with one
 * webrtcbin and drives the offer/answer exchange as a chain of promises; WebRtcDataChannel wraps
 * the resulting channel. GStreamer calls back on its own threads, so results are posted through
 * the CloudScheduler, where a weak pointer shows whether the object still exists. The offering
 * side calls createOffer and then applyAnswer, the answering side calls acceptOffer, and either
 * gets its channel from awaitChannel. Descriptions are handed out with the gathered ICE candidates
 * inside them, so candidates have no exchange of their own.
 */
#include "core/sync/p2p_webrtc.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "core/sync/p2p_frames.h"
#include "core/util/error.h"

namespace obx::core::sync {

namespace {

constexpr const char* kUnavailableCode = "webrtc_unavailable";
// Shorter than kCloseGraceMs on purpose: when a peer closes, its channel is closed at 250 ms and
// the pipeline stops at 750 ms, which leaves 500 ms for the channel's own shutdown to go out.
constexpr std::int64_t kChannelCloseGraceMs = 250;
constexpr std::int64_t kCloseGraceMs = 750;  // the connection, after its channel

// Reached from both webRtcAvailable and WebRtcPeer::start, in either order and possibly from
// different threads; call_once makes the later caller wait until gst_init has returned.
void initGstreamerOnce() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Takes ownership of `error` and frees it, so the caller must not use it afterwards. A null error,
// or one without a message, gives `fallback`.
std::string takeErrorText(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

// Connects a signal whose handler gets a heap copy of `value`; GObject deletes it once the handler is
// disconnected and no call of it is running any more.
template <typename T>
gulong connectWith(gpointer instance, const char* signal, GCallback callback, T value) {
  // The handler's `data` is a pointer to T, whatever T is: the data channel passes a Link and
  // casts to Link*, while the peer passes a shared pointer and casts to LinkPtr*. Changing the
  // type given here means changing the casts in the handlers too.
  return g_signal_connect_data(
      instance, signal, callback, new T(std::move(value)),
      [](gpointer data, GClosure*) { delete static_cast<T*>(data); }, GConnectFlags(0));
}

// Longer texts go in pieces (p2p_frames.h); binary frames are not split: they must fit in one message.
constexpr std::size_t kFrameBytes = 60 * 1024;
// The limit given to each channel's ChannelTextJoiner: 256 MiB, or 268,435,456 bytes.
constexpr std::size_t kMaxJoinedBytes = 256 * 1024 * 1024;

// ---- the channel ------------------------------------------------------------------------------

using Frame = std::variant<std::string, Bytes>;

// Wraps one GstWebRTCDataChannel. Its signals arrive on GStreamer's threads and are posted to the
// owner's executor; only that executor touches the rest of the object.
class WebRtcDataChannel : public DataChannel, public std::enable_shared_from_this<WebRtcDataChannel> {
 public:
  // Takes over the reference to `channel`.
  WebRtcDataChannel(GstWebRTCDataChannel* channel, CloudScheduler post) : channel_(channel), post_(std::move(post)) {
    // g_object_get returns a newly allocated copy of the label, hence the g_free. The label is
    // read once here, so label() needs no call into GStreamer.
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    label_ = label ? label : "";
    g_free(label);
  }

  // The GObject can outlive this wrapper, since the delayed task in close() holds a reference of
  // its own. The handlers are therefore disconnected explicitly and not left to end with the
  // channel.
  ~WebRtcDataChannel() override {
    for (gulong handler : handlers_) g_signal_handler_disconnect(channel_, handler);
    g_object_unref(channel_);
  }

  // Connects the signals; called once the object is owned by a shared_ptr, before anything can arrive.
  void connect() {
    // Weak, because the closures belong to the channel and this object holds the channel: a strong
    // pointer here would form a cycle and the destructor would not run.
    const Link link{weak_from_this(), post_};
    handlers_ = {connectWith(channel_, "on-open", G_CALLBACK(onOpenSignal), link),
                 connectWith(channel_, "on-close", G_CALLBACK(onCloseSignal), link),
                 connectWith(channel_, "on-error", G_CALLBACK(onErrorSignal), link),
                 connectWith(channel_, "on-message-string", G_CALLBACK(onStringSignal), link),
                 connectWith(channel_, "on-message-data", G_CALLBACK(onDataSignal), link)};
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    // Read after the signals are connected, so that an opening between the two steps is not
    // missed: it shows up in the state, in a posted on-open, or in both. onOpenSignal ignores the
    // second report.
    g_object_get(channel_, "ready-state", &state, nullptr);
    open_ = state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }

  std::string label() const override { return label_; }
  bool isOpen() const override { return open_ && !closed_; }

  // Throws "p2p_channel_closed" when the channel is not open or GStreamer refuses a piece. Pieces
  // go out in order, so when a later one fails the earlier ones have already been handed to the
  // channel.
  void send(const std::string& text) override {
    if (!isOpen()) throw Error("p2p_channel_closed", kDataChannelNotOpen);
    for (const std::string& piece : splitChannelText(text, kFrameBytes)) {
      GError* error = nullptr;
      if (!gst_webrtc_data_channel_send_string_full(channel_, piece.c_str(), &error)) {
        // Called to free the error; its text is dropped, because callers get the same message for
        // any failed send.
        takeErrorText(error, "");
        throw Error("p2p_channel_closed", kDataChannelNotOpen);
      }
    }
  }

  void sendBinary(const Bytes& bytes) override {
    if (!isOpen()) throw Error("p2p_channel_closed", kDataChannelNotOpen);
    // The receiving side joins text frames but has no joining for binary ones, so an oversized
    // frame is refused before anything is sent. 61,440 bytes still pass; 61,441 throw.
    if (bytes.size() > kFrameBytes) throw Error("p2p_frame_too_large", "WebRTC binary frame is too large.");
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
    // g_bytes_new made a copy and the send does not take over this reference, so it is dropped
    // here whether or not the send worked.
    g_bytes_unref(data);
    if (!sent) {
      takeErrorText(error, "");
      throw Error("p2p_channel_closed", kDataChannelNotOpen);
    }
  }

  // Closed for the owner at once; the channel itself closes a moment later, so that what was just
  // sent (a "session_end") leaves before the end does: webrtcbin may still hold it in its pipeline.
  void close() override {
    if (closed_) return;
    // The delayed task holds the GObject and not this wrapper, which may be destroyed during the
    // grace time. The shared_ptr with its own deleter lets the task be copied while the reference
    // is still released exactly once.
    std::shared_ptr<GstWebRTCDataChannel> held(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel_)),
                                               [](GstWebRTCDataChannel* channel) { g_object_unref(channel); });
    post_(kChannelCloseGraceMs, [held] { gst_webrtc_data_channel_close(held.get()); });
    // Runs onClose before close() returns, so a caller must expect its close handler to be called
    // from inside this call.
    finish();
  }

  // Called on the executor when the channel opened; `whenOpen` waits for it.
  std::function<void()> whenOpen;
  // The pipeline, kept while the channel is used (set on the executor).
  std::shared_ptr<void> keepAlive;

  // Frames that arrived before the owner set its handlers go to them now.
  void flushPending() {
    // closed_ is tested again on each pass because a handler may close the channel, and finish()
    // then empties pending_. For the same reason the front entry is popped before its handler is
    // called and not after.
    while (!pending_.empty() && !closed_) {
      Frame frame = std::move(pending_.front());
      if (auto* text = std::get_if<std::string>(&frame)) {
        if (!onText) return;
        pending_.pop_front();
        onText(*text);
      } else {
        if (!onBinary) return;
        pending_.pop_front();
        onBinary(std::get<Bytes>(frame));
      }
    }
  }

 private:
  // What a signal handler needs on GStreamer's thread: the scheduler to post with and a weak way
  // back to the wrapper. Each connected signal owns a separate copy.
  struct Link {
    std::weak_ptr<WebRtcDataChannel> self;
    CloudScheduler post;
  };

  template <typename Fn>
  static void postTo(Link* link, Fn fn) {
    std::weak_ptr<WebRtcDataChannel> weak = link->self;
    // The lock happens on the executor, when the task runs, so a wrapper destroyed in the meantime
    // just turns the task into nothing. While `fn` runs, `self` keeps the object alive. The lambda
    // is mutable so that `fn` can move its captured frame out.
    link->post(0, [weak, fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  static void onOpenSignal(GstWebRTCDataChannel*, gpointer data) {
    postTo(static_cast<Link*>(data), [](WebRtcDataChannel& self) {
      // A posted open can arrive after close(), or after connect() already read the open state;
      // neither may wake the owner.
      if (self.closed_ || self.open_) return;
      self.open_ = true;
      if (auto wake = std::move(self.whenOpen)) wake();
    });
  }
  static void onCloseSignal(GstWebRTCDataChannel*, gpointer data) {
    postTo(static_cast<Link*>(data), [](WebRtcDataChannel& self) { self.finish(); });
  }
  static void onErrorSignal(GstWebRTCDataChannel*, GError*, gpointer data) {
    postTo(static_cast<Link*>(data), [](WebRtcDataChannel& self) { self.finish(); });
  }
  static void onStringSignal(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    // The text belongs to the signal's emitter and is valid just for this call, so it is copied
    // before the work moves to another thread.
    std::string copy = text ? text : "";
    postTo(static_cast<Link*>(data), [copy = std::move(copy)](WebRtcDataChannel& self) mutable {
      self.deliver(Frame(std::move(copy)));
    });
  }
  static void onDataSignal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    Bytes copy;
    if (bytes) {
      // g_bytes_get_data may return null for an empty buffer; `copy` then stays empty and is still
      // delivered as an empty frame.
      gsize size = 0;
      const auto* begin = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
      if (begin) copy.assign(begin, begin + size);
    }
    postTo(static_cast<Link*>(data), [copy = std::move(copy)](WebRtcDataChannel& self) mutable {
      self.deliver(Frame(std::move(copy)));
    });
  }

  // The entry for received frames, on the executor. Text passes through the joiner, which gives
  // nothing back until a whole text is there; binary frames skip it. What comes out joins the end
  // of the queue, so frames reach the handlers in the order they were completed.
  void deliver(Frame frame) {
    if (closed_) return;
    if (auto* text = std::get_if<std::string>(&frame)) {
      std::optional<std::string> whole = joiner_.take(*text);
      if (!whole) return;
      frame = Frame(std::move(*whole));
    }
    pending_.push_back(std::move(frame));
    flushPending();
  }

  // The one way into the closed state, shared by close(), on-close and on-error. The flags are set
  // before onClose is called, so a handler that calls close() again returns at once and onClose is
  // not run twice.
  void finish() {
    if (closed_) return;
    closed_ = true;
    open_ = false;
    pending_.clear();
    whenOpen = nullptr;
    // The handler may drop the owner's last reference to this channel; `keep` holds the object
    // until the function has ended.
    auto keep = shared_from_this();
    if (auto told = std::move(onClose)) told();
  }

  GstWebRTCDataChannel* channel_;
  CloudScheduler post_;
  std::vector<gulong> handlers_;
  std::string label_;
  bool open_ = false;
  bool closed_ = false;
  std::deque<Frame> pending_;
  ChannelTextJoiner joiner_{kMaxJoinedBytes};
};

// ---- the connection ---------------------------------------------------------------------------

// The pipeline with its one webrtcbin; stopped and released on the executor by its last owner.
struct Pipeline {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline

  ~Pipeline() {
    if (!pipeline) return;
    // GStreamer requires an element to be in the NULL state before its last reference is dropped.
    // Unreferencing the pipeline then also releases webrtcbin, which the bin owns.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
};

// One connection with one data channel. Its methods and the posted callbacks are meant to run on
// the executor, as the members have no lock; the static handlers run on GStreamer's threads and
// work from a Link or Step instead of the peer.
class WebRtcPeer : public PeerConnection, public std::enable_shared_from_this<WebRtcPeer> {
 public:
  WebRtcPeer(CloudScheduler post, WebRtcOptions options) : post_(std::move(post)), options_(std::move(options)) {}

  // Passes false because no shared_ptr owns the object any more and whoever was waiting is the one
  // letting go. A channel already handed over goes on working, since its keepAlive still holds the
  // pipeline.
  ~WebRtcPeer() override { release(false); }

  // Kept out of the constructor because weak_from_this() needs an owning shared_ptr first. Throws
  // "webrtc_unavailable" when webrtcbin cannot be created, cannot reach READY or does not accept
  // the configured addresses.
  void start() {
    initGstreamerOnce();
    auto pipeline = std::make_shared<Pipeline>();
    pipeline->pipeline = gst_pipeline_new(nullptr);
    pipeline->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline->pipeline || !pipeline->webrtc) {
      // webrtcbin is not in the bin yet, so nothing else would release it; a pipeline that was
      // created is released by Pipeline's destructor.
      if (pipeline->webrtc) gst_object_unref(pipeline->webrtc);
      throw Error(kUnavailableCode, "WebRTC is not available on this device.");
    }
    // One transport for everything; no STUN or TURN server, so only host candidates are gathered.
    gst_util_set_object_arg(G_OBJECT(pipeline->webrtc), "bundle-policy", "max-bundle");
    // From here the bin owns webrtcbin, and `webrtc` in Pipeline is a plain pointer that is valid
    // as long as the pipeline is.
    gst_bin_add(GST_BIN(pipeline->pipeline), pipeline->webrtc);
    pipeline_ = pipeline;
    link_ = std::make_shared<Link>(weak_from_this(), post_, options_.channelLabel, pipeline->webrtc);
    handlers_ = {connectWith(pipeline->webrtc, "on-data-channel", G_CALLBACK(onDataChannelSignal), link_),
                 connectWith(pipeline->webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringSignal), link_),
                 connectWith(pipeline->webrtc, "notify::connection-state", G_CALLBACK(onConnectionSignal), link_)};
    // READY brings webrtcbin up without starting the negotiation, which leaves time to set the
    // addresses: ICE gathering begins with the local description, well after this point.
    if (gst_element_set_state(pipeline->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE ||
        !restrictAddresses(pipeline->webrtc)) {
      release();
      throw Error(kUnavailableCode, "WebRTC is not available on this device.");
    }
  }

  // Creates the channel, then runs create-offer, set-local-description and ICE gathering in turn;
  // `done` gets the finished SDP, or an empty SDP with an error text.
  void createOffer(std::function<void(std::string sdp, std::string error)> done) override {
    if (!pipeline_) return done("", kDataChannelNotOpen);
    GstStructure* channelOptions = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    // The channel has to exist before create-offer: without it the offer would have no data
    // section, and the other side would have nothing to connect to.
    g_signal_emit_by_name(pipeline_->webrtc, "create-data-channel", options_.channelLabel.c_str(), channelOptions,
                          &channel);
    gst_structure_free(channelOptions);
    if (!channel) return done("", "Could not create the WebRTC data channel.");
    auto wrapper = std::make_shared<WebRtcDataChannel>(channel, post_);
    wrapper->connect();
    takeChannel(wrapper);
    gst_element_set_state(pipeline_->pipeline, GST_STATE_PLAYING);
    // Stored before the promise is made, since the reply may come on another thread as soon as the
    // signal is emitted.
    localDone_ = std::move(done);
    GstPromise* promise =
        gst_promise_new_with_change_func(onDescriptionCreated, new Step{link_, "offer"}, deleteStep);
    g_signal_emit_by_name(pipeline_->webrtc, "create-offer", nullptr, promise);
  }

  // Finishes the offering side. `done` gets an empty string on success, which means that the
  // answer was accepted and not that the channel is open; awaitChannel reports that.
  void applyAnswer(const std::string& sdp, std::function<void(std::string error)> done) override {
    if (!pipeline_) return done(kDataChannelNotOpen);
    GstWebRTCSessionDescription* description = parse(sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
    if (!description) return done("WebRTC answer is missing SDP.");
    remoteDone_ = std::move(done);
    GstPromise* promise = gst_promise_new_with_change_func(onRemoteSet, new Step{link_, "answer"}, deleteStep);
    g_signal_emit_by_name(pipeline_->webrtc, "set-remote-description", description, promise);
    gst_webrtc_session_description_free(description);
  }

  // The answering side's whole exchange: set the offer, create the answer, set it locally, gather.
  // It shares localDone_ with createOffer because both end in a complete local description.
  void acceptOffer(const std::string& sdp, std::function<void(std::string answerSdp, std::string error)> done) override {
    if (!pipeline_) return done("", kDataChannelNotOpen);
    GstWebRTCSessionDescription* description = parse(sdp, GST_WEBRTC_SDP_TYPE_OFFER);
    if (!description) return done("", "WebRTC offer is missing SDP.");
    gst_element_set_state(pipeline_->pipeline, GST_STATE_PLAYING);
    localDone_ = std::move(done);
    // The kind "offer" names the description being applied, and it makes onRemoteSet go on to
    // create an answer instead of reporting to remoteDone_.
    GstPromise* promise = gst_promise_new_with_change_func(onRemoteSet, new Step{link_, "offer"}, deleteStep);
    g_signal_emit_by_name(pipeline_->webrtc, "set-remote-description", description, promise);
    gst_webrtc_session_description_free(description);
  }

  // Allows one waiter at a time. An open channel is handed over at once, inside this call;
  // otherwise the waiter is stored until the channel opens, openTimeoutMs passes or the peer is
  // released, whichever comes first.
  void awaitChannel(std::function<void(std::shared_ptr<DataChannel> channel, std::string error)> done) override {
    if (channelDone_) return done(nullptr, "WebRTC data channel is already awaited.");
    if (!pipeline_) return done(nullptr, kDataChannelNotOpen);
    if (channel_ && channel_->isOpen()) return handOver(std::move(done));
    channelDone_ = std::move(done);
    std::weak_ptr<WebRtcPeer> weak = weak_from_this();
    channelTimer_ = post_(options_.openTimeoutMs, [weak] {
      auto self = weak.lock();
      if (!self) return;
      // The timer has fired, so its cancel function is dropped; otherwise a later handOver or
      // release would cancel a timer that is already over.
      self->channelTimer_ = nullptr;
      if (auto waiting = std::move(self->channelDone_)) waiting(nullptr, kDataChannelTimedOut);
    });
  }

  // Closes the channel and, a moment later (so that what was just sent still leaves), the connection.
  void close() override {
    // Both the channel's onClose and the waiter told by release() may drop the last reference to
    // this peer, so it is held until the end.
    auto keep = shared_from_this();
    if (channel_) channel_->close();
    if (auto pipeline = pipeline_) {
      // The task owns the pipeline, so it goes on running for the grace time although release()
      // clears pipeline_ right below. A second close() finds neither channel nor pipeline and
      // schedules nothing.
      post_(kCloseGraceMs, [pipeline] { gst_element_set_state(pipeline->pipeline, GST_STATE_NULL); });
    }
    release();
  }

 private:
  // The addresses of the options, given to webrtcbin's libnice agent before it gathers.
  bool restrictAddresses(GstElement* webrtc) {
    // With no addresses given, libnice picks the local interfaces itself. Otherwise every listed
    // address must be accepted: after the first that fails to parse or to be added, the rest are
    // skipped and start() throws.
    if (options_.localAddresses.empty()) return true;
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return false;
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    // g_object_get returned a new reference, so it is given back here; the agent has a reference
    // of its own, dropped further down.
    g_object_unref(ice);
    if (!agent) return false;
    bool added = true;
    for (const std::string& text : options_.localAddresses) {
      NiceAddress address;
      nice_address_init(&address);
      added = added && nice_address_set_from_string(&address, text.c_str()) && nice_agent_add_local_address(agent, &address);
    }
    g_object_unref(agent);
    return added;
  }

  // What GStreamer's callbacks hold: the way back to the executor and a reference to webrtcbin.
  struct Link {
    Link(std::weak_ptr<WebRtcPeer> self, CloudScheduler post, std::string label, GstElement* webrtc)
        : self(std::move(self)), post(std::move(post)), label(std::move(label)),
          webrtc(GST_ELEMENT(gst_object_ref(webrtc))) {}
    ~Link() { gst_object_unref(webrtc); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    std::weak_ptr<WebRtcPeer> self;
    CloudScheduler post;
    std::string label;
    GstElement* webrtc;
  };
  using LinkPtr = std::shared_ptr<Link>;
  // The user data of one promise. deleteStep is registered as the promise's destroy notify, so the
  // callbacks do not delete it themselves, and each further promise in the chain gets a new Step.
  struct Step {
    LinkPtr link;
    std::string kind;  // "offer" or "answer": the description a promise belongs to
  };
  static void deleteStep(gpointer data) { delete static_cast<Step*>(data); }

  template <typename Fn>
  static void postTo(const LinkPtr& link, Fn fn) {
    std::weak_ptr<WebRtcPeer> weak = link->self;
    link->post(0, [weak, fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  // Returns null for blank or unparsable SDP. Otherwise the description takes over `message`, and
  // the caller must free the description.
  static GstWebRTCSessionDescription* parse(const std::string& sdp, GstWebRTCSDPType type) {
    if (sdp.find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) return nullptr;
    return gst_webrtc_session_description_new(type, message);
  }

  // Empty means success. The wait does not block, because it is called from the promise's change
  // callback, when the result is already set. A missing reply counts as success too: setting a
  // description has nothing to return.
  static std::string replyError(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "WebRTC negotiation was interrupted.";
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* error = nullptr;
      // gst_structure_get hands out a copy of the error, which takeErrorText frees.
      gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
      return takeErrorText(error, "WebRTC negotiation failed.");
    }
    return "";
  }

  // create-offer or create-answer replied: that description becomes the local one.
  static void onDescriptionCreated(GstPromise* promise, gpointer data) {
    const auto* step = static_cast<Step*>(data);
    std::string error = replyError(promise);
    GstWebRTCSessionDescription* description = nullptr;
    if (error.empty()) {
      const GstStructure* reply = gst_promise_get_reply(promise);
      if (reply) {
        // The reply's field has the same name as the kind: create-offer puts its result under
        // "offer" and create-answer under "answer". That is why acceptOffer's chain must switch
        // the kind to "answer" before it gets here.
        gst_structure_get(reply, step->kind.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
      }
      if (!description) error = "WebRTC negotiation failed.";
    }
    gst_promise_unref(promise);
    if (!error.empty()) {
      postTo(step->link, [error](WebRtcPeer& self) { self.finishLocal(error); });
      return;
    }
    GstPromise* set = gst_promise_new_with_change_func(onLocalSet, new Step{step->link, step->kind}, deleteStep);
    g_signal_emit_by_name(step->link->webrtc, "set-local-description", description, set);
    gst_webrtc_session_description_free(description);
  }

  static void onLocalSet(GstPromise* promise, gpointer data) {
    const auto* step = static_cast<Step*>(data);
    std::string error = replyError(promise);
    gst_promise_unref(promise);
    postTo(step->link, [error](WebRtcPeer& self) {
      if (!error.empty()) return self.finishLocal(error);
      self.localSet_ = true;
      // Armed before the check below: if gathering is already complete, maybeFinishLocal cancels
      // this timer again. In the other order it would stay armed after the description was
      // delivered.
      self.armGatheringLimit();
      self.maybeFinishLocal();
    });
  }

  // The remote description is in place: the answering side goes on to its answer.
  static void onRemoteSet(GstPromise* promise, gpointer data) {
    const auto* step = static_cast<Step*>(data);
    std::string error = replyError(promise);
    gst_promise_unref(promise);
    if (step->kind == "answer") {
      postTo(step->link, [error](WebRtcPeer& self) {
        if (auto done = std::move(self.remoteDone_)) done(error);
      });
      return;
    }
    if (!error.empty()) {
      postTo(step->link, [error](WebRtcPeer& self) { self.finishLocal(error); });
      return;
    }
    // The kind changes from "offer" to "answer" here, since the next callback handles the
    // description that is being created.
    GstPromise* create = gst_promise_new_with_change_func(onDescriptionCreated, new Step{step->link, "answer"}, deleteStep);
    g_signal_emit_by_name(step->link->webrtc, "create-answer", nullptr, create);
  }

  static void onGatheringSignal(GstElement*, GParamSpec*, gpointer data) {
    // This may run before localSet_ is true, and maybeFinishLocal then does nothing; onLocalSet
    // repeats the check, so the order of the two events does not matter.
    postTo(*static_cast<LinkPtr*>(data), [](WebRtcPeer& self) { self.maybeFinishLocal(); });
  }

  // A connection that failed or closed closes itself (and so its channel).
  static void onConnectionSignal(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    // A "disconnected" state is passed over on purpose, as ICE can recover from it; failed and
    // closed are final.
    if (state != GST_WEBRTC_PEER_CONNECTION_STATE_FAILED && state != GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) return;
    postTo(*static_cast<LinkPtr*>(data), [](WebRtcPeer& self) { self.close(); });
  }

  static void onDataChannelSignal(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    const LinkPtr& link = *static_cast<LinkPtr*>(data);
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    const bool ours = label && link->label == label;
    g_free(label);
    // Only a channel with the agreed label is used. The signal merely lends the channel, so a
    // refused one is closed but not unreferenced, while an accepted one gets a reference for its
    // wrapper.
    if (!ours) {
      gst_webrtc_data_channel_close(channel);
      return;
    }
    // Wrapped and connected here, on GStreamer's thread, so that no frame arriving before the executor
    // takes the channel is lost: the wrapper keeps frames until its owner's handlers are set.
    auto wrapper =
        std::make_shared<WebRtcDataChannel>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)), link->post);
    wrapper->connect();
    postTo(link, [wrapper](WebRtcPeer& self) { self.takeChannel(wrapper); });
  }

  void takeChannel(const std::shared_ptr<WebRtcDataChannel>& channel) {
    // The first channel wins: a further one, or one that arrives after release(), is closed.
    if (channel_ || !pipeline_) {
      channel->close();
      return;
    }
    // Lets the channel outlive the peer: an owner who keeps just the channel still has a running
    // pipeline under it.
    channel->keepAlive = pipeline_;
    channel_ = channel;
    // Weak because the peer owns the channel and the channel owns this callback; a strong pointer
    // would keep both alive for good.
    std::weak_ptr<WebRtcPeer> weak = weak_from_this();
    channel_->whenOpen = [weak] {
      if (auto self = weak.lock()) self->channelOpened();
    };
    // A channel that opened before whenOpen was set does not call it, so that case is handled
    // here.
    if (channel_->isOpen()) channelOpened();
  }

  // Does nothing when nobody is waiting yet; awaitChannel finds the open channel later by itself.
  void channelOpened() {
    if (auto waiting = std::move(channelDone_)) handOver(std::move(waiting));
  }

  void handOver(std::function<void(std::shared_ptr<DataChannel>, std::string)> done) {
    if (channelTimer_) std::exchange(channelTimer_, nullptr)();
    // A local copy, because `done` may close the peer, which resets channel_ while it is still
    // needed below.
    auto channel = channel_;
    done(channel, "");
    // Comes after `done`, the owner's first chance to set its handlers on the channel.
    channel->flushPending();
  }

  // Bounds the wait for ICE gathering: after gatheringLimitMs the description goes out with the
  // candidates found so far.
  void armGatheringLimit() {
    std::weak_ptr<WebRtcPeer> weak = weak_from_this();
    gatheringTimer_ = post_(options_.gatheringLimitMs, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->gatheringTimer_ = nullptr;
      self->maybeFinishLocal(true);
    });
  }

  // The local description is complete once ICE gathering is: only then is it handed out.
  void maybeFinishLocal(bool limitReached = false) {
    // Three things must hold: someone is waiting, the local description is set and the peer is not
    // released. Calls that come too early or too late end here, so any event may trigger the
    // check.
    if (!localDone_ || !localSet_ || !pipeline_) return;
    GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(pipeline_->webrtc, "ice-gathering-state", &gathering, nullptr);
    if (gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !limitReached) return;
    if (gatheringTimer_) std::exchange(gatheringTimer_, nullptr)();
    GstWebRTCSessionDescription* local = nullptr;
    // Read again from webrtcbin, because the description created earlier lacks the candidates that
    // gathering has added since.
    g_object_get(pipeline_->webrtc, "local-description", &local, nullptr);
    if (!local) return finishLocal("WebRTC negotiation failed.");
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(local);
    if (auto done = std::move(localDone_)) done(sdp, "");
  }

  void finishLocal(const std::string& error) {
    // An empty error is replaced, as done("", "") would look like success with an empty SDP.
    if (auto done = std::move(localDone_)) done("", error.empty() ? std::string("WebRTC negotiation failed.") : error);
  }

  // Lets go of GStreamer; a waiting owner is told, unless it is the owner letting go of this.
  void release(bool tell = true) {
    if (channelTimer_) std::exchange(channelTimer_, nullptr)();
    if (gatheringTimer_) std::exchange(gatheringTimer_, nullptr)();
    if (pipeline_) {
      // Must come before pipeline_ is reset, while webrtcbin is still sure to exist. It also frees
      // the handlers' references to the Link.
      for (gulong handler : handlers_) g_signal_handler_disconnect(pipeline_->webrtc, handler);
    }
    handlers_.clear();
    link_.reset();
    channel_.reset();
    pipeline_.reset();
    localDone_ = nullptr;
    remoteDone_ = nullptr;
    auto waiting = std::move(channelDone_);
    channelDone_ = nullptr;
    // Called last, when the members are already cleared, so a callback that calls back into the
    // peer finds it released.
    if (waiting && tell) waiting(nullptr, kDataChannelNotOpen);
  }

  CloudScheduler post_;
  WebRtcOptions options_;
  std::shared_ptr<Pipeline> pipeline_;
  LinkPtr link_;
  std::vector<gulong> handlers_;
  std::shared_ptr<WebRtcDataChannel> channel_;
  bool localSet_ = false;
  std::function<void(std::string, std::string)> localDone_;
  std::function<void(std::string)> remoteDone_;
  std::function<void(std::shared_ptr<DataChannel>, std::string)> channelDone_;
  // The cancel function of a running timer, empty when none runs. Users swap it for null before
  // calling it, so a timer is not cancelled twice.
  CloudTimerCancel channelTimer_;
  CloudTimerCancel gatheringTimer_;
};

}  // namespace

// Checks the plugins and creates no connection. webrtcbin builds its ICE, DTLS and SCTP parts from
// other elements at run time, so finding webrtcbin alone is not enough. `why` may be null; it
// names the first missing element and is left untouched on success.
bool webRtcAvailable(std::string* why) {
  initGstreamerOnce();
  for (const char* element : {"webrtcbin", "nicesrc", "dtlsenc", "sctpenc"}) {
    GstElementFactory* factory = gst_element_factory_find(element);
    if (!factory) {
      if (why) *why = std::string("GStreamer element ") + element + " is not installed.";
      return false;
    }
    gst_object_unref(factory);
  }
  return true;
}

// The owning shared_ptr must exist before start(), which hands out weak pointers to the peer. If
// start() throws, the peer is destroyed and the error passes to the caller.
std::shared_ptr<PeerConnection> makeWebRtcPeerConnection(CloudScheduler post, WebRtcOptions options) {
  auto peer = std::make_shared<WebRtcPeer>(std::move(post), std::move(options));
  peer->start();
  return peer;
}

}  // namespace obx::core::sync
