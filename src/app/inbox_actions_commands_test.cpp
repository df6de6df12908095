// Accepting, opening and declining inbox messages through the commands of the running program, with
// the loopback fake relay where a share lives there: every share mode becomes a record with its title,
// fields and attachments (share files by each key delivery, inline links, hosted links whose passphrase
// came in the fragment, delegated attachments fetched chunk by chunk, signed vault-to-vault shares),
// and each failure is recorded on the row with its code. Also the trust a share may raise, and the
// hand-offs between two vaults of one data folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"
#include "core/assets/links_and_origins.h"
#include "core/codec/attachment_crypto.h"
#include "core/codec/cbf_box.h"
#include "core/codec/universal_link.h"
#include "core/contacts/service/sqlite_tool_for_tests.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/contacts/v2v_crypto.h"
#include "core/crypto/crypto.h"
#include "core/events/clock_and_ids.h"
#include "core/inbox/inbox_candidate.h"
#include "core/inbox/inbox_store.h"
#include "core/keys/test_oracles.h"
#include "core/sharing/share_box.h"
#include "core/sharing/share_import.h"
#include "core/util/encoding.h"
#include "fake_relay.h"

namespace obx::app {
namespace inbox_action_tests {

using platform::Json;
namespace sharing = core::sharing;
namespace codec = core::codec;
namespace inbox = core::inbox;
namespace contacts = core::contacts;

// Links are built on this origin even when their share sits on the fake relay. The relay's own
// address reaches the engine through the environment variable that the relay tests set, so the two
// need not match.
constexpr const char* kActionsLinkOrigin = "https://vault.example";
// Seals the passphrase shares and also goes into the "#sp=" fragments, so both sides have to use
// this one constant. The throttle test relies on it being the right passphrase that is still
// refused.
constexpr const char* kSharePassphrase = "correct-horse-42";

// Adds no templates of its own to the built-in ones. The packages in these tests are of the
// category "note", which the built-in set has to cover.
sharing::TemplateLookup builtins() { return sharing::templateLookupWithBuiltins({}); }

// Builds the plain package that the tests vary. The mode starts as "file", and callers that need
// "link" or "v2v" overwrite it afterwards. With no files, `attachments` keeps its default value
// instead of being assigned an empty list.
sharing::SharePackage notePackage(const std::string& title, const std::string& body,
                                  std::vector<sharing::InlineAttachment> files = {}) {
  sharing::SharePackage p;
  p.mode = "file";
  p.createdAt = 1'700'000'000'000;
  p.itemSnapshot = {"note", title, {{"body", body}}};
  if (!files.empty()) p.attachments = std::move(files);
  return p;
}

// Copies byte for byte with no change of encoding, so the result may hold zero bytes and text that
// is not UTF-8. The fake relay takes its blobs and shares as strings, and sealed boxes pass
// through here on their way to it.
std::string textOfBytes(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytesOfText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One person's program with an unlocked vault of their own.
struct Person : testing::RunningProgram {
  // The vault id has to be stored before the second step, because the metadata lookup inside
  // onCore uses it to find the key DID. The password is made from the name, so two people never
  // share one unless their names are equal.
  explicit Person(const std::string& name) {
    const Json created = ok("session.createThresholdVaultWithPassword",
                            {{"displayName", name}, {"masterPassword", "correct horse " + name}});
    vaultId = created.value("vaultId", "");
    keyDid = onCore([&] { return engine().vaultMeta().getVaultMeta(vaultId)->value("keyDid", std::string()); });
  }

  // The received share file as the inbox keeps it: the message id.
  std::string receiveShareFile(const sharing::ShareEnvelope& envelope) {
    // Takes the envelope through its download form and the ingest command instead of writing a row
    // directly, so the accept that follows works on what the inbox itself stored.
    const auto file = sharing::shareFileDownload(envelope, "shared");
    const Json added = ok("inbox.ingestInboxShareFile", {{"fileBase64", util::base64Encode(file.bytes)}});
    return added["message"].value("id", "");
  }
  // The fragment can be given apart from the link. When it is absent the argument is left out
  // altogether, and the callers here use that form: their "#k=" or "#sp=" part, if there is one,
  // is already at the end of the link.
  std::string receiveLink(const std::string& link, std::optional<std::string> fragment = std::nullopt) {
    Json args = {{"link", link}};
    if (fragment) args["fragment"] = *fragment;
    const Json added = ok("inbox.ingestUniversalMessageDeepLink", args);
    // This check does not stop the test. If the reply holds no message object, the value() call
    // below throws, and the reply printed here is then what shows the reason.
    EXPECT_TRUE(added["message"].is_object()) << added.dump();
    return added["message"].value("id", "");
  }
  Json message(const std::string& id) { return ok("inbox.getInboxMessageById", {{"messageId", id}}); }

  // A decrypted copy of a stored record, made of plain values so that a test can inspect it after
  // onCore has returned, without touching the engine's stores again.
  struct Record {
    std::string title;
    std::string category;
    Json payload;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    std::string originSource;
    Json originDetail;
  };
  Record record(const std::string& itemId) {
    // The whole record is read in one onCore call, so item, attachments and origin come from the
    // same visit to the engine. The vault must be unlocked, since both the payload and the
    // attachment bytes are decrypted here.
    return onCore([&] {
      Record out;
      auto& items = engine().assets().items();
      const auto item = items.getActiveAssetItem(itemId);
      out.title = item.title;
      out.category = item.category;
      out.payload = items.decryptAssetPayload(item);
      for (const auto& a : engine().attachments().listItemAttachments(itemId)) {
        out.files.emplace_back(a.fileName, textOfBytes(engine().attachments().decryptAttachmentToBuffer(a)));
      }
      // The origin is read from the vault's database by item id, apart from the item itself. The
      // accept tests use it to trace a record back to the inbox message it came from.
      const auto origin = core::assets::getItemOriginOrManual(engine().sqlClient().openVaultDb(vaultId), itemId);
      out.originSource = origin.source;
      out.originDetail = origin.detail;
      return out;
    });
  }
  // Changes the open vault's database behind the commands, to put a row into a state that a test
  // cannot easily reach through them, such as a damaged ciphertext or a transfer still running.
  // The returned true only gives onCore a value to hand back.
  void sql(const std::string& statement) {
    onCore([&] {
      engine().sqlClient().openVaultDb(vaultId).execute(statement);
      return true;
    });
  }
  // Matches by substring and keeps the order in which the events were sent to the page. One search
  // word can therefore collect related types: "AssetAttachment" finds both
  // "AssetAttachmentCreated" and "AssetAttachmentBlobStored".
  std::vector<std::string> eventTypes(const std::string& contains) const {
    std::vector<std::string> out;
    for (const auto& e : uiEvents("obx-vault-event")) {
      const std::string type = e["payload"].value("type", "");
      if (type.find(contains) != std::string::npos) out.push_back(type);
    }
    return out;
  }

  // Together with the session's vault key, these two ids form the context that direct calls into
  // the inbox take, in the order vault id, key DID, key.
  std::string vaultId;
  std::string keyDid;
};

// Keeps the process-wide state of these tests in order. A skip in SetUp leaves out the test body,
// but TearDown still runs, which does no harm because removing an unset variable and resetting the
// clock both work without a preceding change.
struct InboxActions : ::testing::Test {
  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
  }
  void TearDown() override {
    ::unsetenv(RelayParts::kTestBaseVariable);
    // The clock installed by the local-send test captures a local variable by reference. It has to
    // be removed before a later test asks for the time, because that variable is gone by then. The
    // relay variable is removed for a like reason: it names a relay that ended with its test.
    core::events::setClockForTesting({});
  }
};

// Runs three share files through one vault. Each case finds its record by the id in the accept
// reply, so the records left by earlier cases do not disturb it.
TEST_F(InboxActions, ShareFilesOfEachKeyDeliveryBecomeRecords) {
  Person me("Me");
  const auto templates = builtins();
  // The size counts the decoded content: "hello" has 5 bytes, while its base64 text has 8
  // characters.
  const sharing::InlineAttachment scan{"scan.txt", "text/plain", 5, util::base64Encode(bytesOfText("hello"))};
  // A case without a passphrase leaves the argument out of the call instead of sending an empty
  // one, because the command tells a missing passphrase from a wrong one.
  struct Case {
    std::string name;
    sharing::ShareEnvelope envelope;
    std::optional<std::string> passphrase;
    std::string title;     // expected
    std::size_t files;     // expected
  };
  // The third case has a title of three spaces. It counts as empty, so the record gets the title
  // "Shared item" rather than a blank one.
  const std::vector<Case> cases = {
      {"open", sharing::buildOpenShareFile(notePackage("Wifi", "pw on fridge", {scan}), templates, 1), std::nullopt,
       "Wifi", 1},
      {"passphrase", sharing::buildPassphraseShareFile(kSharePassphrase, notePackage("Safe", "12-34"), templates, 1),
       kSharePassphrase, "Safe", 0},
      {"empty title", sharing::buildOpenShareFile(notePackage("   ", "untitled"), templates, 1), std::nullopt,
       "Shared item", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = me.receiveShareFile(c.envelope);
    Json args = {{"messageId", id}};
    if (c.passphrase) args["passphrase"] = *c.passphrase;
    const Json accepted = me.ok("inbox.acceptInboxMessage", args);
    // An empty list means that no attachment was left behind. It is an empty array, not null or a
    // missing key, also for the cases that carry no files.
    EXPECT_EQ(accepted["skippedAttachments"], Json::array());
    const auto record = me.record(accepted["item"].value("id", ""));
    EXPECT_EQ(record.title, c.title);
    EXPECT_EQ(record.category, "note");
    EXPECT_EQ(record.files.size(), c.files);
    EXPECT_EQ(record.originSource, "inbox_accept");
    // The origin names the message the record was made from, so the two stay linked after the
    // accept.
    EXPECT_EQ(record.originDetail.value("inboxMessageId", ""), id);
    EXPECT_EQ(me.message(id)["status"], "accepted");
  }
}

// Follows one attachment of 3000 bytes all the way round: from the share file into the vault, back
// as decrypted bytes, and out again in the inline form that a new share would carry.
TEST_F(InboxActions, AnInlineAttachmentIsStoredUnderItsOwnKeyAndReadsBackForSharing) {
  Person me("Me");
  const std::string bytes(3000, 'z');
  const sharing::InlineAttachment file{"big.txt", "text/plain", static_cast<int64_t>(bytes.size()),
                                       util::base64Encode(bytesOfText(bytes))};
  const std::string id =
      me.receiveShareFile(sharing::buildOpenShareFile(notePackage("Doc", "see file", {file}), builtins(), 1));
  const std::string itemId = me.ok("inbox.acceptInboxMessage", {{"messageId", id}})["item"]["id"];
  const auto record = me.record(itemId);
  ASSERT_EQ(record.files.size(), 1u);
  EXPECT_EQ(record.files[0], std::make_pair(std::string("big.txt"), bytes));
  EXPECT_EQ(record.payload.value("body", ""), "see file");
  // Reads the stored attachment as the sharing code does when it builds a package. The result is
  // compared with the whole original, so name, type, size and base64 text must all survive the
  // storage.
  const auto inlineForm = me.onCore([&] {
    return sharing::readAttachmentsForShare(me.engine().sqlClient(), me.engine().blobs(), me.vaultId,
                                            *me.engine().sessionParts().session().getVaultKey(), itemId);
  });
  ASSERT_EQ(inlineForm.size(), 1u);
  EXPECT_EQ(inlineForm[0], file);
  const auto events = me.eventTypes("AssetAttachment");
  // Compares the complete list, so order and number both count: the attachment is announced first
  // and its stored blob second, once each.
  EXPECT_EQ(events, (std::vector<std::string>{"AssetAttachmentCreated", "AssetAttachmentBlobStored"}));
}

TEST_F(InboxActions, FailedAcceptsAreRecordedWithTheirCodes) {
  Person me("Me");
  const auto templates = builtins();
  // A fragment share without its kept fragment asks for the key; nothing is created.
  const auto fragmentFile = sharing::buildFragmentKeyShareFile(notePackage("Key", "x"), templates, 1);
  // Only the envelope is received. The key stays behind in `fragmentFile` until the step below
  // hands it to the inbox, so the first accept has nothing to open the share with.
  const std::string noKey = me.receiveShareFile(fragmentFile.envelope);
  EXPECT_EQ(me.errorOf("inbox.acceptInboxMessage", {{"messageId", noKey}}),
            "Enter the decryption key to import this share.");
  // A failed message is not finished: the same id is accepted further down once its key is there.
  // The status therefore records the last attempt and does not block another one.
  EXPECT_EQ(me.message(noKey)["status"], "failed");
  EXPECT_EQ(me.message(noKey)["errorCode"], "import_failed");
  EXPECT_EQ(me.ok("assets.countAssetItems", Json::object()), 0);
  // Once the key is kept with the message (as a link's "#k=" is), the same share file imports.
  me.onCore([&] {
    const auto* key = me.engine().sessionParts().session().getVaultKey();
    // The fragment is kept under the message id and in its full written form, with the "#k=" in
    // front of the key. The accept after it passes no key argument and still succeeds, so the key
    // must come from what was kept here.
    me.engine().inbox().keepShareFragment({me.vaultId, me.keyDid, key}, noKey, "#k=" + fragmentFile.keyBase64Url);
    return true;
  });
  EXPECT_EQ(me.ok("inbox.acceptInboxMessage", {{"messageId", noKey}})["item"]["title"], "Key");
  EXPECT_EQ(me.message(noKey)["status"], "accepted");

  // An envelope that no longer decrypts.
  const std::string broken = me.receiveShareFile(sharing::buildOpenShareFile(notePackage("A", "b"), templates, 1));
  // Replaces the ciphertext column alone. The other columns of the row keep the values that
  // belonged to the old ciphertext, so the row can still be found and read but its envelope cannot
  // be opened.
  me.sql("UPDATE vault_inbox_messages SET envelope_ciphertext = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE id = '" + broken +
         "'");
  EXPECT_FALSE(me.errorOf("inbox.acceptInboxMessage", {{"messageId", broken}}).empty());
  // The wording of the error is left open above, where any text will do. The recorded code is the
  // part that is held fixed.
  EXPECT_EQ(me.message(broken)["errorCode"], "decrypt_failed");

  // A nearby share whose chunks are still arriving.
  const std::string arriving = me.receiveShareFile(sharing::buildOpenShareFile(notePackage("C", "d"), templates, 1));
  // The share itself is complete and would import. Changing just this column shows that the accept
  // looks at the transfer state before it imports.
  me.sql("UPDATE vault_inbox_messages SET bulk_state = 'awaiting_chunks' WHERE id = '" + arriving + "'");
  EXPECT_EQ(me.errorOf("inbox.acceptInboxMessage", {{"messageId", arriving}}),
            "Attachments are still transferring. Wait for the nearby share to finish.");
  // This is the same code that a missing key gives. The two cases differ in the error text, so a
  // caller that needs to tell them apart cannot do it by the code.
  EXPECT_EQ(me.message(arriving)["errorCode"], "import_failed");

  // A contact's profile goes to its handler, which refuses a push without a sender; a type the accept
  // does not take (an entry of a feed, applied only as it arrives) stays unsupported.
  auto stored = [&](const std::string& type, const std::string& ref) {
    // Stores a message straight in the inbox, so types that no link or file in this test brings
    // can be tried. The candidate gets no sender, and the refusal of the profile push below
    // depends on that. Each call passes its own reference to keep the two messages apart.
    return me.onCore([&] {
      inbox::InboxCandidate c;
      c.messageType = type;
      c.recipientDid = me.keyDid;
      c.transportKind = "qr_payload";
      c.transportRefJson = Json{{"deepLinkId", ref}}.dump();
      c.envelope = inbox::makeInboxEnvelope(type, Json{{"profile", "p1"}});
      const auto* key = me.engine().sessionParts().session().getVaultKey();
      return me.engine().inbox().persistInboxCandidate({me.vaultId, me.keyDid, key}, c).message.id;
    });
  };
  const std::string profilePush = stored("contact_profile_push_v1", "profile-push-1");
  EXPECT_EQ(me.errorOf("inbox.acceptInboxMessage", {{"messageId", profilePush}}),
            "Contact profile push has no sender Key DID.");
  EXPECT_EQ(me.message(profilePush)["status"], "failed");
  // The type is stored without complaint and is turned down only when it is accepted, which is why
  // the code ends up on a row that already exists.
  const std::string unsupported = stored("feed_entry_v1", "feed-entry-1");
  EXPECT_EQ(me.errorOf("inbox.acceptInboxMessage", {{"messageId", unsupported}}), "Unsupported message type.");
  EXPECT_EQ(me.message(unsupported)["errorCode"], "unsupported_type");

  // None of the failures above left a record: the one record is the share opened with its kept key.
  EXPECT_EQ(me.ok("assets.countAssetItems", Json::object()), 1);
}

// Shows that the attempts are counted across separate calls for the same message, and that the
// lock is looked at before the passphrase is tried.
TEST_F(InboxActions, WrongPassphrasesFeedTheThrottleUntilItLocks) {
  Person me("Me");
  const std::string id =
      me.receiveShareFile(sharing::buildPassphraseShareFile(kSharePassphrase, notePackage("Safe", "1"), builtins(), 1));
  // An accept with no passphrase is a prompt, not a guess: after it, five wrong guesses still get
  // their ordinary answer.
  EXPECT_EQ(me.errorOf("inbox.acceptInboxMessage", {{"messageId", id}}),
            "Enter the share passphrase to accept this share.");
  // With i from 0 to 4, the guesses "wrong-guess-0" to "wrong-guess-4" each get the usual refusal.
  // The lock shows on the next call, the sixth with a passphrase.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(me.errorOf("inbox.acceptInboxMessage", {{"messageId", id}, {"passphrase", "wrong-guess-" + std::to_string(i)}}),
              "Wrong passphrase or corrupted share file.");
  }
  // Uses the correct passphrase on purpose. A wrong one could not show whether the lock or the
  // failed decryption had refused it.
  const std::string locked = me.errorOf("inbox.acceptInboxMessage", {{"messageId", id}, {"passphrase", kSharePassphrase}});
  // rfind with position 0 can match only at the start, so this tests a prefix. The rest of the
  // sentence is not held fixed and is printed if the check fails.
  EXPECT_EQ(locked.rfind("Too many attempts.", 0), 0u) << locked;
  EXPECT_EQ(me.message(id)["status"], "failed");
}

TEST_F(InboxActions, LinksImportWithTheKeyOrPassphraseOfTheirFragment) {
  Person me("Me");
  obx::testing::FakeRelay relay;
  // Puts the fake relay on the engine's clock, so that both sides judge times from the same
  // moment.
  relay.setNow(core::events::nowMs());
  ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1);
  const auto templates = builtins();

  // Inline link, fragment delivery: the key arrives in "#k=".
  sharing::ShareSealOptions fragment;
  // With this delivery the builder hands back the key next to the box, in `keyBase64Url`. The code
  // below dereferences that value without a test, so it depends on this setting.
  fragment.delivery = sharing::KeyDelivery::Fragment;
  fragment.payloadKind = 3;
  const auto sealed = sharing::buildSharePackageBox(notePackage("Inline", "body 1"), fragment, templates);
  codec::InlineShareBlobPayload box;
  // The link carries the sealed box itself. Nothing is put on the relay for it, and the import
  // below therefore needs no share there.
  box.cbfBoxBytes = sealed.cbfBoxBytes;
  const std::string inlineLink = codec::buildInlineShareBlobLink(box, {kActionsLinkOrigin, std::nullopt});
  // The key joins the link only here, as its fragment. The part in front of the "#" holds the
  // sealed box and cannot be opened without it.
  const std::string inlineId = me.receiveLink(codec::withFragmentKey(inlineLink, *sealed.keyBase64Url));
  const Json inlineItem = me.ok("inbox.acceptInboxMessage", {{"messageId", inlineId}})["item"];
  EXPECT_EQ(me.record(inlineItem["id"]).payload.value("body", ""), "body 1");

  // Hosted link, passphrase delivery: the passphrase arrives in "#sp=" and no prompt is needed.
  const auto hostedFile = sharing::buildPassphraseShareFile(kSharePassphrase, notePackage("Hosted", "body 2"), templates, 1);
  // The relay stores the bytes of the share file and gives back an id. The link built next carries
  // this id and not the content, so the accept has to fetch the file.
  const std::string shareId =
      relay.putLinkShare("did:key:zSender", textOfBytes(sharing::shareFileDownload(hostedFile, "x").bytes));
  // The passphrase goes behind the "#". A URL fragment is not sent with a request, so the relay
  // learns the share id from the link but not the passphrase.
  const std::string hostedLink = codec::buildHostedShareOpenLink({shareId, "note", "Hosted"}, kActionsLinkOrigin) +
                                 codec::fragmentSharePassphraseHash(kSharePassphrase);
  const std::string hostedId = me.receiveLink(hostedLink);
  // No passphrase argument is given. The share opens with the one that was kept from the link's
  // fragment when the message was received.
  const Json hostedItem = me.ok("inbox.acceptInboxMessage", {{"messageId", hostedId}})["item"];
  EXPECT_EQ(hostedItem["title"], "Hosted");
  EXPECT_EQ(me.record(hostedItem["id"]).payload.value("body", ""), "body 2");
  // Receiving the link and accepting the message together count as one view. A second fetch
  // anywhere on this path would raise the number to 2.
  EXPECT_EQ(relay.share(shareId)->viewCount, 1);

  // A hosted share the relay no longer has: the relay's text, recorded as failed.
  const std::string gone = me.receiveLink(codec::buildHostedShareOpenLink({"no-such-share", "note", "Gone"}, kActionsLinkOrigin) +
                                          codec::fragmentSharePassphraseHash(kSharePassphrase));
  // The link itself is well formed and is received as a message like any other. The missing share
  // comes to light only when the accept asks the relay for it.
  EXPECT_EQ(me.errorOf("inbox.acceptInboxMessage", {{"messageId", gone}}), "Share not found");
  EXPECT_EQ(me.message(gone)["status"], "failed");
}

// A hosted share whose record's payload and attachment stayed on the relay, as the sender's upload
// leaves them: chunks sealed under the sender's attachment id, keys wrapped under the share key.
struct DelegatedShare {
  std::string messageLink;
  // Kept so that a test can swap the blob on the relay after the share has been sealed.
  std::string sidecarBlobId;
  std::string fileBytes;
};

// Plays the sender's upload with the engine's own codec. It first derives the share key, then
// seals the record's payload and the file's chunks so that this key unwraps theirs, and last seals
// a manifest naming the blobs. The order matters, because the manifest needs the relay ids and
// hashes of what was uploaded before it.
DelegatedShare uploadDelegatedShare(Person& sender, obx::testing::FakeRelay& relay, const std::string& fileBytes,
                                    std::size_t chunkSize, bool listOutOfOrder) {
  const auto templates = builtins();
  // The salt is chosen here instead of being left to the builder, because two boxes are sealed
  // with these options and both must lead to the same share key.
  const Bytes salt = core::crypto::randomBytes(16);
  sharing::ShareSealOptions options;
  options.delivery = sharing::KeyDelivery::Passphrase;
  options.passphrase = kSharePassphrase;
  options.salt = salt;
  // The share key depends only on the passphrase and the salt.
  const auto probe = sharing::buildSharePackageBox(notePackage("probe", "x"), options, templates);
  // Derives the key from the probe's bytes, which hold the salt. The real box at the end uses the
  // same passphrase and salt, so a recipient who derives the key from that box gets this very key
  // and can undo the wraps made below.
  const auto shareKey = sharing::deriveSharePassphraseKey(kSharePassphrase, probe.cbfBoxBytes);

  // The payload sidecar: the record's sealed payload with its key wrapped under the share key.
  const Json payload = {{"title", "Deed"}, {"body", "the full note"}};
  // The share key is passed where the content key's wrapping key belongs, so the recipient can
  // unwrap the payload key without knowing anything of the sender's vault.
  const auto sealed = sender.onCore([&] {
    auto& store = sender.engine().templates();
    return codec::encryptAssetPayload(store.fieldRegistry(), shareKey.view(), std::string("note"),
                                      store.codecFieldsForCategory("note"), payload);
  });
  // The box is opened again to get the exact bytes it was sealed from. The manifest's hash is
  // taken over those bytes, so hashing the text of `payload` instead could give a different value.
  const Bytes sidecar = util::base64Decode(sealed.ciphertext);
  const auto itemCek = codec::unwrapContentKey(shareKey.view(), {sealed.payloadCekWrapCiphertext, sealed.payloadCekWrapIv});
  codec::CbfOpenOptions open;
  // This is a view into `itemCek`, so that secret has to stay alive until the box has been opened.
  open.itemCek = itemCek.view();
  const Bytes plainBlob = codec::openCbfBox(codec::createCbfCrypto(), sidecar, open).payloadBytes;

  DelegatedShare out;
  out.fileBytes = fileBytes;
  out.sidecarBlobId = relay.putBlob(textOfBytes(sidecar));
  // One id for the whole file. It is bound into each frame and repeated in each entry, while every
  // entry gets a fresh `refId` of its own.
  const std::string senderAttachmentId = core::events::newUuidV4();
  // A single content key seals all chunks of the file. It is wrapped once, and the entries repeat
  // the same wrapped form.
  const auto cek = core::crypto::randomSecret(32);
  const auto cekWrap = codec::wrapContentKey(shareKey.view(), cek.view());
  // Rounds up, so a partly filled last chunk is counted: 2500 bytes in chunks of 1000 give 3499 /
  // 1000 = 3, and 10 bytes give 1009 / 1000 = 1. An empty file would give 0 and so no entries at
  // all.
  const auto count = static_cast<std::uint32_t>((fileBytes.size() + chunkSize - 1) / chunkSize);
  Json entries = Json::array();
  for (std::uint32_t i = 0; i < count; ++i) {
    // substr stops at the end of the text, so the last piece may be shorter. For 2500 bytes and
    // chunks of 1000, the piece with index 2 starts at 2000 and has 500 bytes.
    const std::string piece = fileBytes.substr(i * chunkSize, chunkSize);
    const Bytes frame = codec::encryptChunkFrame(cek.view(), senderAttachmentId, i, count, bytesOfText(piece));
    // The entries describe chunks, but size, hash, name and type are those of the whole file. What
    // differs from one entry to the next is `refId`, `chunkIndex` and the blob's relay id.
    entries.push_back({{"attachmentId", senderAttachmentId},
                       {"refId", core::events::newUuidV4()},
                       {"fileName", "deed.pdf"},
                       {"mimeType", "application/pdf"},
                       {"sizeBytes", fileBytes.size()},
                       {"plaintextSha256", codec::sha256Hex(bytesOfText(fileBytes))},
                       {"blobIv", ""},
                       {"chunkSize", chunkSize},
                       {"chunkCount", count},
                       {"chunkIndex", i},
                       {"blobRelayId", relay.putBlob(textOfBytes(frame))},
                       {"cekWrapCiphertext", cekWrap.ciphertextB64},
                       {"cekWrapIv", cekWrap.ivB64}});
  }
  // Reverses the listing alone. Each entry keeps its `chunkIndex`, so the right order can still be
  // found, but only by reading that number and not from the position in the list.
  if (listOutOfOrder) std::reverse(entries.begin(), entries.end());
  // The snapshot keeps the title and loses its fields. The full note is thus nowhere in the
  // package, and a record that shows it must have read the sidecar.
  sharing::SharePackage package = notePackage("Deed", "");
  package.mode = "link";
  package.itemSnapshot.fields.clear();
  package.delegatedManifest = Json{{"kind", "delegated_share_v1"},
                                   {"itemSnapshot", sharing::itemSnapshotToJson(package.itemSnapshot)},
                                   {"attachmentDelegations", entries},
                                   {"itemPayloadDelegation",
                                    {{"fullPayloadSidecarRelayId", out.sidecarBlobId},
                                     {"itemCekWrapCiphertext", sealed.payloadCekWrapCiphertext},
                                     {"itemCekWrapIv", sealed.payloadCekWrapIv},
                                     {"payloadPlaintextSha256", codec::sha256Hex(plainBlob)}}}};
  // Seals with the same options as the probe. Another salt here would give the recipient a
  // different share key, and the wraps in the manifest would not open.
  const auto box = sharing::buildSharePackageBox(package, options, templates);
  const auto envelope = sharing::shareEnvelopeFromBox(box.cbfBoxBytes, 1, sharing::KeyDelivery::Passphrase);
  const std::string shareId =
      relay.putLinkShare(sender.keyDid, textOfBytes(sharing::shareFileDownload(envelope, "deed").bytes));
  out.messageLink = codec::buildHostedShareOpenLink({shareId, "note", "Deed"}, kActionsLinkOrigin) +
                    codec::fragmentSharePassphraseHash(kSharePassphrase);
  return out;
}

// The same person uploads and receives, which works because the import needs just the link and the
// passphrase in its fragment.
TEST_F(InboxActions, DelegatedChunksListedOutOfOrderAreStoredInOrderAndOpenAfterImport) {
  Person me("Me");
  obx::testing::FakeRelay relay;
  relay.setNow(core::events::nowMs());
  ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1);
  std::string file;
  // The letters repeat every 26 bytes, and 1000 is no multiple of 26. The chunks therefore start
  // differently, with 'a', 'm' and 'y', and chunks joined in the wrong order would change the
  // content.
  for (int i = 0; i < 2500; ++i) file += static_cast<char>('a' + i % 26);
  const auto share = uploadDelegatedShare(me, relay, file, 1000, true);  // three chunks, listed 2, 1, 0

  const std::string id = me.receiveLink(share.messageLink);
  const Json accepted = me.ok("inbox.acceptInboxMessage", {{"messageId", id}});
  EXPECT_EQ(accepted["skippedAttachments"], Json::array());
  const std::string itemId = accepted["item"]["id"];
  const auto record = me.record(itemId);
  EXPECT_EQ(record.title, "Deed");
  EXPECT_EQ(record.payload.value("body", ""), "the full note");
  ASSERT_EQ(record.files.size(), 1u);
  // The file as a whole is compared, so a lost, doubled or misplaced chunk shows here, as would a
  // wrong length of the shorter last one.
  EXPECT_EQ(record.files[0].second, file);
  const auto rows = me.onCore([&] { return me.engine().attachments().listItemAttachments(itemId); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].chunkCount, 3);
  EXPECT_EQ(rows[0].chunkSize, 1000);
  // Every stored frame is bound to the new attachment's id, in index order.
  const auto frames = me.onCore([&] {
    // Returns the frames as they are stored, still sealed. Their headers can be read without the
    // content key, which is all the loop below needs.
    return core::assets::readAttachmentChunks(me.engine().blobs(), me.vaultId, rows[0]);
  });
  ASSERT_EQ(frames.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto header = codec::readChunkFrameHeader(frames[i]);
    // The sender's frames carried the sender's attachment id. Finding the new row's id here means
    // that the import wrote its own frames and did not just copy the ones from the relay.
    EXPECT_EQ(header.refId, rows[0].id);
    EXPECT_EQ(header.chunkIndex, i);
  }
}

TEST_F(InboxActions, AnAlteredSidecarFailsTheIntegrityCheckAndCreatesNothing) {
  Person me("Me");
  obx::testing::FakeRelay relay;
  relay.setNow(core::events::nowMs());
  ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1);
  const auto share = uploadDelegatedShare(me, relay, "short file", 1000, false);
  // The swap comes after the upload, so the sealed manifest still holds the hash of the old
  // content while its relay id now leads to other bytes.
  relay.replaceBlob(share.sidecarBlobId, "altered sidecar bytes that are no box");
  const std::string id = me.receiveLink(share.messageLink);
  EXPECT_EQ(me.errorOf("inbox.acceptInboxMessage", {{"messageId", id}}), "Shared item payload failed integrity check.");
  EXPECT_EQ(me.message(id)["status"], "failed");
  // The title was readable from the share itself, yet no record was made from it. The accept does
  // not leave a half-filled item when the payload fails.
  EXPECT_EQ(me.ok("assets.countAssetItems", Json::object()), 0);
}

// Two people whose vaults became contacts through invites (as the contacts screen does it).
struct Contacts {
  Person ann{"Ann"};
  Person ben{"Ben"};
  std::string annContactOfBen;  // Ann's contact record for Ben
  std::string benContactOfAnn;  // Ben's contact record for Ann

  // The four steps build on each other. Ann's invite makes her record of Ben and a link, Ben's
  // accept of that link makes his record of Ann, and from that record he builds the invite that
  // goes back to her.
  Contacts() {
    const Json pending =
        ann.ok("contacts.createPendingContactWithInvite", {{"displayName", "Ben"}, {"origin", "https://vault.test/"}});
    annContactOfBen = pending["contact"]["id"];
    benContactOfAnn = ben.ok("contacts.acceptContactInvite", {{"link", pending["deepLink"]}, {"displayName", "Ann"}})["id"];
    const Json reciprocal = ben.ok("contacts.buildContactInviteForContact", {{"contactId", benContactOfAnn}});
    // Ann's record began with little more than a name. This step brings her Ben's invite, and with
    // it what she needs to encrypt for him in signedShareForBen.
    ann.ok("contacts.completeContactWithReciprocalInvite", {{"contactId", annContactOfBen}, {"invite", reciprocal["invite"]}});
  }

  // Ann's signed, encrypted package for Ben.
  contacts::V2vCiphertext signedShareForBen(const Json& packageJson) {
    return ann.onCore([&] {
      // Runs in Ann's program, because signing takes the signing keys of her unlocked session. The
      // helper therefore works only while her vault is open.
      auto& session = ann.engine().sessionParts().session();
      const auto s = ann.engine().sqlClient().openVaultDb(ann.vaultId);
      // Looks up the recipient through Ann's contact record, so the contacts must have been
      // completed first. It supplies both her private keys for this contact and Ben's peer
      // document.
      const auto out = contacts::resolveOutboundV2vCrypto(s, *session.getVaultKey(), annContactOfBen,
                                                          session.getVaultSigningKeys());
      return contacts::signAndEncryptSharePackage(out.senderSignPrivateKey, out.senderPeerAgreePrivateKey,
                                                  out.recipientPeerDoc, packageJson)
          .ciphertext;
    });
  }
  // A message link from Ann to Ben carrying `payload`.
  std::string linkFromAnn(const std::string& id, const Json& payload) {
    // The sender named here is a plain statement in the message header. Whatever proof there is
    // lies inside `payload`, and the trust test depends on that difference. The message type is
    // written in the header and in the envelope, and the two must agree.
    codec::InboxMessage m;
    m.id = id;
    m.messageType = "asset_share_pending";
    m.recipientDid = ben.keyDid;
    m.senderDid = ann.keyDid;
    m.envelope = codec::InboxEnvelope{1, "asset_share_pending", payload, std::nullopt};
    return codec::buildInboxDeepLinkUrl(m, kActionsLinkOrigin);
  }
  // Reads Ben's view of Ann. Ann's own record of Ben is a different row in a different vault and
  // plays no part in these checks.
  std::string annTrustAtBen() {
    return ben.ok("contacts.getSecureContactById", {{"contactId", benContactOfAnn}}).value("trustState", "");
  }
};

// Category and title hint travel next to the ciphertext and not inside it. The ciphertext, its IV
// and its salt come from one sealing and have to stay together, as the last case of the trust test
// shows.
Json v2vBody(const contacts::V2vCiphertext& c) {
  return Json{{"shareMode", "v2v"}, {"category", "note"}, {"titleHint", "Signed"},
              {"v2vCiphertext", c.ciphertext}, {"v2vIv", c.iv}, {"v2vSalt", c.salt}};
}

TEST_F(InboxActions, OnlyASignatureCheckedAgainstTheContactRaisesItsTrust) {
  Contacts people;
  // Sets the starting point by hand, so that the later "verified" can only come from an accepted
  // share and not from the exchange of invites.
  people.ben.ok("contacts.setSecureContactTrustState", {{"contactId", people.benContactOfAnn}, {"trustState", "unverified"}});
  ASSERT_EQ(people.annTrustAtBen(), "unverified");

  // A share file whose unsigned header names Ann (as a link frame's sender does): imported, but Ann's
  // contact is left alone.
  const auto file = sharing::buildOpenShareFile(notePackage("Unsigned", "x"), builtins(), 1);
  // Stores the candidate directly, because this case needs a sender in the header with no
  // signature to support it. The package is otherwise good, so the accept succeeds and trust is
  // the one thing that must not move.
  const std::string unsignedId = people.ben.onCore([&] {
    inbox::InboxCandidate c;
    c.messageType = "asset_share_pending";
    c.senderDid = people.ann.keyDid;
    c.recipientDid = people.ben.keyDid;
    c.transportKind = "share_file";
    c.transportRefJson = Json{{"fileCreatedAt", 1}}.dump();
    // Despite its name, `shareFileJson` holds the file's bytes as base64 text, not a JSON value.
    c.envelope = inbox::makeInboxEnvelope(
        "asset_share_pending",
        Json{{"shareMode", "file"}, {"shareFileJson", util::base64Encode(sharing::shareFileDownload(file, "x").bytes)}});
    const auto* key = people.ben.engine().sessionParts().session().getVaultKey();
    return people.ben.engine().inbox().persistInboxCandidate({people.ben.vaultId, people.ben.keyDid, key}, c).message.id;
  });
  EXPECT_EQ(people.ben.ok("inbox.acceptInboxMessage", {{"messageId", unsignedId}})["item"]["title"], "Unsigned");
  EXPECT_EQ(people.annTrustAtBen(), "unverified");

  // A signed v2v share: its field that is no text is left out, and Ann becomes verified.
  Json package = sharing::sharePackageToJson(notePackage("Signed", "from Ann"));
  package["mode"] = "v2v";
  package["itemSnapshot"]["fields"]["pin"] = 1234;
  // The package is sealed and signed by Ann's program and opened by Ben's, so the two sides share
  // nothing but the link and the contacts they made before.
  const std::string signedId = people.ben.receiveLink(
      people.linkFromAnn("66666666-6666-4666-8666-666666666666", v2vBody(people.signedShareForBen(package))));
  const Json accepted = people.ben.ok("inbox.acceptInboxMessage", {{"messageId", signedId}});
  const auto record = people.ben.record(accepted["item"]["id"]);
  EXPECT_EQ(record.title, "Signed");
  EXPECT_EQ(record.payload.value("body", ""), "from Ann");
  // The number was put in after the package had been turned into JSON, since a note's fields are
  // text. The share is not refused for it: the other field arrives and this one is missing from
  // the record.
  EXPECT_FALSE(record.payload.contains("pin"));
  EXPECT_EQ(record.originDetail.value("senderKeyDid", ""), people.ann.keyDid);
  // The header named Ann in the earlier share as well. The difference between the two is the
  // signature, which was checked against the contact Ben holds.
  EXPECT_EQ(people.annTrustAtBen(), "verified");

  // A signed package with bulk fields and inline files is refused and recorded.
  Json bulk = sharing::sharePackageToJson(notePackage("Bulk", "x", {{"a.txt", "text/plain", 1, "YQ=="}}));
  // Starts from a package with an inline file and then adds the fields of a bulk transfer, so the
  // same file is described in two ways at once. The signature itself is good, which shows that a
  // signed package must still have a valid form.
  bulk["mode"] = "v2v";
  bulk["bulkTransport"] = "webrtc_v1";
  bulk["bulkSessionId"] = "session-1";
  bulk["attachmentRefs"] = Json::array({{{"refId", core::events::newUuidV4()}, {"fileName", "a.txt"},
                                          {"mimeType", "text/plain"}, {"sizeBytes", 1},
                                          {"plaintextSha256", std::string(64, 'a')}, {"chunkSize", 1048576},
                                          {"chunkCount", 1}}});
  const std::string bulkId = people.ben.receiveLink(
      people.linkFromAnn("77777777-7777-4777-8777-777777777777", v2vBody(people.signedShareForBen(bulk))));
  EXPECT_FALSE(people.ben.errorOf("inbox.acceptInboxMessage", {{"messageId", bulkId}}).empty());
  EXPECT_EQ(people.ben.message(bulkId)["status"], "failed");

  // A ciphertext that does not belong to its IV and salt does not decrypt.
  const auto forged = people.signedShareForBen(package);
  Json tampered = v2vBody(forged);
  // Both ciphertexts were truly made by Ann for Ben, so neither is nonsense. The mismatch with the
  // IV and salt is enough to make the decryption fail.
  tampered["v2vCiphertext"] = v2vBody(people.signedShareForBen(bulk))["v2vCiphertext"];
  const std::string tamperedId =
      people.ben.receiveLink(people.linkFromAnn("88888888-8888-4888-8888-888888888888", tampered));
  EXPECT_FALSE(people.ben.errorOf("inbox.acceptInboxMessage", {{"messageId", tamperedId}}).empty());
  EXPECT_EQ(people.ben.message(tamperedId)["errorCode"], "decrypt_failed");
}

// The tests open and decline this message but do not accept it, so its values need not decrypt to
// anything.
std::string relayMessageText() {
  return Json{{"ciphertext", "Y2lwaGVy"}, {"iv", "aXY="}, {"salt", "c2FsdA=="}, {"titleHint", "Bank"}}.dump();
}

// The order of the steps matters: the events are counted before the first decline, so a status
// change caused by declining cannot enter the count.
TEST_F(InboxActions, OpeningPublishesOnceAndDecliningTellsTheRelayWhenItCan) {
  Person me("Me");
  obx::testing::FakeRelay relay;
  relay.setNow(core::events::nowMs());
  ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1);
  const std::string first = relay.putRawMessage(me.keyDid, "did:key:zSender", relayMessageText());
  const std::string second = relay.putRawMessage(me.keyDid, "did:key:zSender", relayMessageText());
  // The number is how many messages the poll took in. Both lie on the relay addressed to this
  // vault's key DID.
  ASSERT_EQ(me.ok("inbox.pollRelayInbox"), 2);
  std::map<std::string, std::string> byShare;  // relay share id -> message id
  for (const auto& row : me.ok("inbox.listInboxMessagesPage")) {
    // Each row is read again by id to get its `transportRefJson`. That field is JSON kept as text,
    // so it has to be parsed a second time to reach the relay's share id.
    const Json full = me.message(row["id"]);
    byShare[Json::parse(full["transportRefJson"].get<std::string>())["shareId"]] = row["id"];
  }
  // Stops here if a share is missing. The [] lookups below would otherwise add an empty message id
  // and fail in a less clear way.
  ASSERT_EQ(byShare.size(), 2u);

  const std::string id = byShare[first];
  EXPECT_EQ(me.ok("inbox.openInboxMessage", {{"messageId", id}})["status"], "opened");
  // The second open gives the same answer as the first. The event counts below show that it
  // changed and published nothing.
  EXPECT_EQ(me.ok("inbox.openInboxMessage", {{"messageId", id}})["status"], "opened");
  EXPECT_EQ(me.eventTypes("InboxMessageOpened").size(), 1u);
  EXPECT_EQ(me.eventTypes("InboxMessageStatusChanged").size(), 1u);
  // An unknown id is answered with null and not with an error, so callers have to be ready for an
  // empty result.
  EXPECT_TRUE(me.ok("inbox.openInboxMessage", {{"messageId", "nope"}}).is_null());

  // The reply says whether the relay took the answer. The message is declined in both cases, so
  // this flag is the only sign in the reply that the sender's side was not told.
  EXPECT_EQ(me.ok("inbox.declineInboxMessage", {{"messageId", id}})["relayAcknowledged"], true);
  EXPECT_EQ(relay.share(first)->recipientAck, "declined");
  EXPECT_EQ(me.message(id)["status"], "declined");

  // The relay cannot be reached: the message is declined here all the same.
  relay.cutNext("/v1/shares/" + second);
  EXPECT_EQ(me.ok("inbox.declineInboxMessage", {{"messageId", byShare[second]}})["relayAcknowledged"], false);
  EXPECT_EQ(me.message(byShare[second])["status"], "declined");
  // The relay holds no answer for this share, which confirms that the flag was false because
  // nothing arrived there.
  EXPECT_FALSE(relay.share(second)->recipientAck.has_value());
}

// Two vaults of one data folder: "Home" stays locked while "Work" hands content to it.
struct TwoVaults : testing::RunningProgram {
  // Home has to be made first, since the vault created last is the one left unlocked. Its key DID
  // comes from the metadata, so later steps can address Home without opening it.
  TwoVaults() {
    home = createHomeVault();
    homeKeyDid = onCore([&] { return engine().vaultMeta().getVaultMeta(home)->value("keyDid", std::string()); });
    work = ok("session.createThresholdVaultWithPassword", {{"displayName", "Work"}, {"masterPassword", "pw-2"}})
               .value("vaultId", "");
  }
  // Works on the database file directly, so it can also read and change Home while that vault is
  // locked. Only the path is looked up inside onCore.
  std::string sqlite(const std::string& vaultId, const std::string& sql) {
    return contacts::testing::runSqliteTool(onCore([&] { return engine().vaultDatabasePath(vaultId); }), sql);
  }
  std::string home, homeKeyDid, work;
};

// Builds the package with the quick-send builder and a fixed creation time, so that packages with
// the same title and body are equal.
Json textPackage(const std::string& title, const std::string& body) {
  return sharing::sharePackageToJson(sharing::buildQuickSendTextPackage(title, body, 1'700'000'000'000));
}

TEST_F(InboxActions, LocalSendsReachALockedVaultWithinTheirLimits) {
  // Declared before the program, so it is destroyed after it. The clock reads this variable by
  // reference, and moving time forward is therefore a plain addition further down.
  int64_t now = 1'800'000'000'000;
  core::events::setClockForTesting([&now] { return now; });
  TwoVaults p;
  // Returns the raw result instead of insisting on success, so the callers can decide whether a
  // refusal ends the test.
  auto send = [&](const Json& package, const std::string& target) {
    return p.invoke("inbox.sendToLocalVault",
                    {{"targetVaultId", target}, {"kind", "text_note"}, {"sharePackage", package}, {"source", "send_hub"}});
  };
  // Twenty sends pass while the clock stands still, and the twenty-first is refused. ASSERT names
  // the send that failed and stops there, because the next check is meaningless without all
  // twenty.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(textPackage("n" + std::to_string(i), "body"), p.home).ok) << i;
  EXPECT_EQ(p.errorOf("inbox.sendToLocalVault", {{"targetVaultId", p.home}, {"kind", "text_note"},
                                                  {"sharePackage", textPackage("over", "b")}}),
            "Too many local sends. Try again later.");
  // One hour in milliseconds. The earlier sends no longer count after it, which leaves room for
  // the few sends that the rest of the test needs.
  now += 3'600'000;
  EXPECT_TRUE(send(textPackage("an hour later", "b"), p.home).ok);

  // The envelope's size: 262,144 bytes pass, one more is refused.
  auto envelopeSize = [&](const std::string& body) {
    // Rebuilds the envelope's JSON to measure it, so its fields and values have to match what the
    // engine writes. The package is validated first, because the engine's form of it may differ in
    // length from the one passed in.
    const Json package = textPackage("Big", body);
    return Json{{"schemaVersion", 1}, {"kind", "text_note"}, {"createdAt", now}, {"recipientKeyDid", p.homeKeyDid},
                {"senderLabel", "send_hub"},
                {"sharePackage", sharing::sharePackageToJson(sharing::validateSharePackage(package))}}
        .dump()
        .size();
  };
  // Measures with a body of one character and takes that character off again. The letter 'x' needs
  // no escaping in JSON, so each further one adds exactly one byte, and the limit minus `base` is
  // the longest body that fits.
  const std::size_t base = envelopeSize("x") - 1;
  const std::string fits(inbox::kLocalHandoffMaxBytes - base, 'x');
  // Confirms the arithmetic before the limit is tried. If the measured envelope missed the limit,
  // the next two sends would say nothing about the boundary.
  ASSERT_EQ(envelopeSize(fits), inbox::kLocalHandoffMaxBytes);
  EXPECT_TRUE(send(textPackage("Big", fits), p.home).ok);
  const Json tooBig = p.error("inbox.sendToLocalVault", {{"targetVaultId", p.home}, {"kind", "text_note"},
                                                          {"sharePackage", textPackage("Big", fits + "x")},
                                                          {"source", "send_hub"}});
  EXPECT_EQ(tooBig.value("message", ""), "Content is too large for local vault delivery.");

  EXPECT_EQ(p.errorOf("inbox.sendToLocalVault", {{"targetVaultId", "no-such-vault"}, {"kind", "text_note"},
                                                  {"sharePackage", textPackage("x", "y")}}),
            "Recipient vault not found on this device.");
  // Only ciphertext of the envelope lands in the locked vault.
  const std::string secretTail = "tail-of-the-body-that-no-preview-shows";
  // The 130 letters in front push the marked tail away from the start of the body, so a preview
  // that shows the beginning would not contain it.
  ASSERT_TRUE(send(textPackage("Secret", std::string(130, 'p') + secretTail), p.home).ok);
  const std::string dump = p.sqlite(p.home, "SELECT * FROM vault_inbox_messages;");
  // Has to hold for the two checks after it to mean anything: an empty dump would also contain
  // neither the tail nor the field name.
  EXPECT_NE(dump.find("local_vault_send"), std::string::npos);
  EXPECT_EQ(dump.find(secretTail), std::string::npos);
  EXPECT_EQ(dump.find("sharePackage"), std::string::npos);

  // A target that was never unlocked has no agreement key in its metadata.
  p.sqlite(p.home, "UPDATE vault_meta SET payload_json = json_remove(payload_json, '$.agreePublicKeyMultibase') "
                   "WHERE store_key = 'did';");
  // Comes last because the change to the metadata is not undone, and sends to Home are refused
  // from here on.
  EXPECT_EQ(p.errorOf("inbox.sendToLocalVault", {{"targetVaultId", p.home}, {"kind", "text_note"},
                                                  {"sharePackage", textPackage("x", "y")}}),
            "Recipient vault is not ready \xE2\x80\x94 unlock once to finish setup.");
}

// Prepares three messages while Home is locked and looks at them after it is unlocked: an
// untouched hand-off, one whose metadata is changed, and a link that was stored unread.
TEST_F(InboxActions, HandOffsOpenOnceTheTargetIsUnlocked) {
  TwoVaults p;
  const Json sent = p.ok("inbox.sendToLocalVault", {{"targetVaultId", p.home}, {"kind", "text_note"},
                                                     {"sharePackage", textPackage("Handed over", "note body")}});
  const Json other = p.ok("inbox.sendToLocalVault", {{"targetVaultId", p.home}, {"kind", "text_note"},
                                                      {"sharePackage", textPackage("Other", "b")}});
  // This message is not sent as a package. It is turned into a link and stored as it is, with its
  // fragment given apart from it as `urlHash`.
  codec::InboxMessage carried;
  carried.id = "99999999-9999-4999-8999-999999999999";
  carried.messageType = "asset_share_pending";
  carried.recipientDid = p.homeKeyDid;
  carried.preview = codec::MessagePreview{"note", "Carried", "later", std::nullopt};
  carried.envelope = codec::InboxEnvelope{1, "asset_share_pending", Json{{"shareMode", "inline"}}, std::nullopt};
  const Json wire = p.ok("inbox.storePreUnlockWire", {{"targetVaultId", p.home},
                                                      {"rawWire", codec::buildInboxDeepLinkUrl(carried, kActionsLinkOrigin)},
                                                      {"urlHash", "#k=abc"}});
  // Another source in the transport reference.
  p.sqlite(p.home, "UPDATE vault_inbox_messages SET transport_ref_json = json_set(transport_ref_json, '$.source', "
                   "'elsewhere') WHERE id = '" + other["messageId"].get<std::string>() + "';");

  // Work is locked before Home is opened. Accepting needs the key of the vault that holds the
  // messages, so nothing below could run in the session that sent them.
  p.ok("session.lock");
  p.ok("session.unlockThresholdVault", {{"vaultId", p.home}, {"masterPassword", "pw-1"}});
  const Json handoff = p.ok("inbox.getInboxMessageById", {{"messageId", sent["messageId"]}});
  // The send named no `source`, and the sender then reads as the receive hub of this device
  // instead of a key DID.
  EXPECT_EQ(handoff["senderDid"], "local:receive-hub");
  EXPECT_EQ(handoff["transportKind"], "local_vault_send");
  const Json accepted = p.ok("inbox.acceptInboxMessage", {{"messageId", sent["messageId"]}});
  EXPECT_EQ(accepted["item"]["title"], "Handed over");
  EXPECT_EQ(p.ok("inbox.getInboxMessageById", {{"messageId", sent["messageId"]}})["status"], "accepted");

  // This hand-off was sent in the same way as the accepted one, so the changed source in its
  // transport reference is what makes the accept refuse it.
  EXPECT_EQ(p.errorOf("inbox.acceptInboxMessage", {{"messageId", other["messageId"]}}),
            "Invalid local vault send metadata.");
  EXPECT_EQ(p.ok("inbox.getInboxMessageById", {{"messageId", other["messageId"]}})["status"], "failed");

  // Opening the stored link yields the message inside it as a row of its own. The statuses show
  // that there are two: the one returned is "opened", while the stored link itself is then
  // "accepted".
  const Json opened = p.ok("inbox.openInboxMessage", {{"messageId", wire["messageId"]}});
  EXPECT_EQ(opened["transportKind"], "qr_payload");
  EXPECT_EQ(opened["status"], "opened");
  EXPECT_EQ(p.ok("inbox.getInboxMessageById", {{"messageId", wire["messageId"]}})["status"], "accepted");
  const auto fragment = p.onCore([&] {
    const auto* key = p.engine().sessionParts().session().getVaultKey();
    // The fragment is asked for under the id of the new message, not that of the stored link, so
    // it must have been handed on when the link was opened.
    return p.engine().inbox().readShareFragment({p.home, p.homeKeyDid, key}, opened["id"]);
  });
  EXPECT_EQ(fragment, std::optional<std::string>("#k=abc"));
}

TEST_F(InboxActions, SignRequestsAreAnsweredWithAnAttestationThatWebCryptoVerifies) {
  Person me("Me");
  // The item has two fields that a presentation may show and a password that it may not, so one
  // record serves both requests.
  const std::string assetId = me.onCore([&] {
    return me.engine()
        .assets()
        .items()
        .createAssetItem("credential", "Bank login",
                         Json{{"title", "Bank login"}, {"username", "alice"}, {"password", "s3cret"}, {"url", "https://bank.test"}})
        .id;
  });
  // Both requests ask for the same item and differ in their message id and field list. The
  // requester's DID is what the answer must later be addressed to.
  auto request = [&](const std::string& id, const Json& fieldIds) {
    codec::InboxMessage m;
    m.id = id;
    m.messageType = "presentation_sign_request";
    m.recipientDid = me.keyDid;
    m.senderDid = "did:key:zRequester";
    m.envelope = codec::InboxEnvelope{1, "presentation_sign_request",
                                      Json{{"requestId", "c3333333-3333-4333-8333-333333333333"}, {"assetId", assetId}, {"fieldIds", fieldIds},
                                           {"challengeNonce", "nonce-7"}},
                                      std::nullopt};
    return me.receiveLink(codec::buildInboxDeepLinkUrl(m, kActionsLinkOrigin));
  };

  // A secret field is refused by name and the request stays answerable.
  const std::string refused = request("a1111111-1111-4111-8111-111111111111", Json::array({"username", "password"}));
  EXPECT_EQ(me.errorOf("inbox.acceptInboxMessage", {{"messageId", refused}}),
            "Field \"password\" cannot be included in a signed presentation.");
  // Unlike a share that fails to import, the refused request is not marked as failed, so it can
  // still be answered.
  EXPECT_EQ(me.message(refused)["status"], "pending");

  const std::string id = request("b2222222-2222-4222-8222-222222222222", Json::array({"username", "url"}));
  // The origin is passed in because the reply includes a link, which has to be built on some
  // address.
  const Json answer = me.ok("inbox.acceptInboxMessage", {{"messageId", id}, {"origin", kActionsLinkOrigin}});
  EXPECT_EQ(me.message(id)["status"], "accepted");
  // Kept as the exact text, since the signature covers its bytes. The parsed form below serves for
  // looking at the fields and must not be written out again for the verification.
  const std::string text = answer["attestationJson"];
  const Json attestation = Json::parse(text);
  EXPECT_EQ(attestation["fields"], (Json{{"username", "alice"}, {"url", "https://bank.test"}}));
  EXPECT_EQ(attestation["responderKeyDid"], me.keyDid);
  EXPECT_EQ(answer["notice"]["key"], "inbox.ingest.signedPresentationReady");

  // Hands out the public half of the signing key, which is all that a verifier outside the engine
  // needs.
  const Json publicJwk = me.onCore([&] { return me.engine().sessionParts().session().getVaultSigningKeys()->signPublicKeyJwk; });
  // Checks the signature with WebCrypto in Node, so the engine is not judged by its own code. The
  // second check swaps one name in the signed text and expects a refusal, which shows that the
  // signature depends on the content.
  const Json out = core::keys::testing::runNode(R"(
const algo = { name: 'ECDSA', hash: 'SHA-256' };
const pub = await subtle.importKey('jwk', INPUT.jwk, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
const bytes = (t) => new TextEncoder().encode(t);
const valid = await subtle.verify(algo, pub, unb64(INPUT.signature), bytes(INPUT.text));
const altered = await subtle.verify(algo, pub, unb64(INPUT.signature), bytes(INPUT.text.replace('alice', 'mallory')));
console.log(JSON.stringify({ valid, altered, keys: Object.keys(JSON.parse(INPUT.text)) }));
)",
                                                Json{{"jwk", publicJwk}, {"signature", answer["signature"]}, {"text", text}});
  // Both defaults are the wrong answer, so a script that leaves out a result fails the test
  // instead of passing it.
  EXPECT_EQ(out.value("valid", false), true) << out.dump();
  EXPECT_EQ(out.value("altered", true), false);
  // JavaScript lists such keys in the order they have in the text, so this fixes the order of the
  // signed fields as well as their names.
  EXPECT_EQ(out["keys"], (Json{"schemaVersion", "requestId", "assetId", "category", "title", "fields", "challengeNonce",
                               "responderKeyDid", "signedAt"}));

  // The response link decodes to the response message for the requester.
  const auto m = inbox::messageValueOf(answer["responseDeepLinkUrl"].get<std::string>());
  ASSERT_TRUE(m.has_value());
  const codec::InboxMessage response = codec::parseInboxDeepLinkPayload(*m);
  // The answer uses the same message type as the request. What marks it as a reply is the swapped
  // direction: the vault is now the sender and the requester is the recipient.
  EXPECT_EQ(response.messageType, "presentation_sign_request");
  EXPECT_EQ(response.senderDid, std::optional<std::string>(me.keyDid));
  EXPECT_EQ(response.recipientDid, std::optional<std::string>("did:key:zRequester"));
  ASSERT_TRUE(response.envelope.has_value());
  // The answer travels as JSON text in the `note` field, so it is parsed once more. It carries the
  // same signature and attestation as the command's reply, which lets the requester check them
  // without asking back.
  const Json note = Json::parse(response.envelope->payload["note"].get<std::string>());
  EXPECT_EQ(note["signature"], answer["signature"]);
  EXPECT_EQ(note["attestation"], attestation);
}

}  // namespace inbox_action_tests
}  // namespace obx::app
