/*
 * Tests link reading and building with tables of texts and expected results, and with round trips
 * from a builder back through the classifier. Small helpers encode frames from fixed payloads, and
 * linkCases sets them into accepted and refused link forms. That table feeds both the classifier
 * test and a comparison with Node's URL parser, so a new row is tested both ways. The comparison
 * needs `node` on the PATH and a writable /tmp.
 */
#include "core/codec/universal_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using nlohmann::json;

constexpr const char* kHosted = "T0IGAAcACAADYWJjAAAA";  // hosted share "abc"
constexpr const char* kKey = "KEY_-abc123";
constexpr const char* kLinkKeyDid = "did:key:zDnaeLinkTests";
constexpr const char* kLinkUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The payload is optional so that a test can encode a frame with an action and nothing else.
// Unlike the link builders, this sets no correlation id, sender or expiry.
MessageEnvelope envelopeOf(std::string action, std::optional<ActionPayload> payload) {
  MessageEnvelope e;
  e.action = std::move(action);
  e.payload = std::move(payload);
  return e;
}

std::string frameText(const MessageEnvelope& e) { return bytesToBase64Url(encodeMessageWire(e)); }

LanSyncSessionPayload linkLanOffer() {
  return LanSyncSessionPayload{"http://10.0.0.2:9000", kLinkUuid, kLinkKeyDid, Bytes(16, 1), "x", "y", std::nullopt};
}

ReplicaSyncSessionPayload linkSyncOffer() {
  ReplicaSyncSessionPayload offer;
  offer.sessionId = kLinkUuid;
  offer.keyDid = kLinkKeyDid;
  offer.serverNonce = Bytes(20, 2);
  offer.ephPubX = "x";
  offer.ephPubY = "y";
  return offer;
}

// The frames are encoded when an object is constructed, so one local gives a test all of them. The
// hosted share has no member here because kHosted serves for it.
struct Frames {
  std::string contact = frameText(envelopeOf("contact_invite_v2", ContactInvitePayload{2, kLinkKeyDid, "did:peer:2.x", {}}));
  std::string inbox = frameText(envelopeOf("asset_share_pending", InboxEnvelope{1, "asset_share_pending", json::object(), {}}));
  // The action names an inbox message, but without a payload the classifier must still answer
  // Unknown.
  std::string inboxWithoutPayload = frameText(envelopeOf("asset_share_pending", std::nullopt));
  std::string setup = frameText(envelopeOf("vault_replica_setup_v1",
                                           ReplicaSetupPayload{kLinkKeyDid, "00112233445566778899aabbccddeeff", "PC", true}));
  std::string enroll = frameText(envelopeOf("vault_replica_enroll_v1", ReplicaEnrollPayload{{Bytes(9, 3)}}));
  std::string inlineShare = frameText(envelopeOf("inline_share_blob_v1", InlineShareBlobPayload{{Bytes(9, 4)}}));
  std::string lan = frameText(envelopeOf("lan_sync_session_v1", linkLanOffer()));
  std::string replicaSync = frameText(envelopeOf("replica_sync_session_v1", linkSyncOffer()));
  std::string ttl = frameText(envelopeOf("issuance_ttl_proof_v1", IssuanceTtlProofPayload{{Bytes(9, 5)}}));
  std::string pxp = frameText(envelopeOf("pxp_session_v2", PxpBootstrapPayload{Bytes(72, 6)}));
};

// The expected outcome for one text. In Unknown rows both optionals are empty, even where the text
// holds an `m` or a key.
struct LinkCase {
  std::string text;
  ScannedPayloadKind kind;
  std::optional<std::string> m;
  std::optional<std::string> urlHash;
};

// One row writes an "A" of the frame as "%41" and must still give the plain frame. The "/share"
// rows show that only the root path counts, and "/a/../" that dot segments are resolved before
// that check. The "&k=" row has its key in the query, which is read only for "obx:" texts.
std::vector<LinkCase> linkCases() {
  const Frames f;
  const std::string h = kHosted;
  const std::string hash = std::string("#k=") + kKey;
  using K = ScannedPayloadKind;
  return {
      {"https://vault.example/?m=" + h, K::HostedShareOpen, h, {}},
      {"https://vault.example?m=" + h + "#k=" + kKey, K::HostedShareOpen, h, hash},
      {"HTTPS://Vault.Example:8443/?x=1&m=" + h + "#sp=pass%20word", K::HostedShareOpen, h, {}},
      {"https://vault.example/?m=" + h + "#sp=p&k=" + kKey, K::HostedShareOpen, h, hash},
      {"https://vault.example/a/../?m=" + h, K::HostedShareOpen, h, {}},
      {"https://vault.example/?m=T0IGAAcACAADYWJj%41AAA", K::HostedShareOpen, h, {}},
      {"https://vault.example/share?m=" + h, K::Unknown, {}, {}},
      {"https://vault.example/share/?m=" + h + "#k=" + kKey, K::Unknown, {}, {}},
      {"https://exa mple/?m=" + h, K::Unknown, {}, {}},
      {"https://vault.example/?m=", K::Unknown, {}, {}},
      {"obx:///?m=" + h, K::HostedShareOpen, h, {}},
      {"obx:///?m=" + h + "#k=" + kKey, K::HostedShareOpen, h, hash},
      {"obx:?m=" + h + "&k=" + kKey, K::HostedShareOpen, h, hash},
      {"/?m=" + h, K::HostedShareOpen, h, {}},
      {"?m=" + h + "#k=" + kKey, K::HostedShareOpen, h, hash},
      {h, K::HostedShareOpen, h, {}},
      {"  " + h + "\n", K::HostedShareOpen, h, {}},
      {"AAAA", K::Unknown, {}, {}},
      {"not a link!", K::Unknown, {}, {}},
      {"", K::Unknown, {}, {}},
      {"OBX-PXP1:" + f.pxp, K::Unknown, {}, {}},
      {"OBX-PXP2:" + f.pxp, K::Unknown, {}, {}},  // read by the nearby layer
      {f.pxp, K::Unknown, {}, {}},
      {"https://vault.example/?m=" + f.pxp, K::Unknown, {}, {}},
      {"https://vault.example/?m=" + f.contact, K::Contact, f.contact, {}},
      {"https://vault.example/?m=" + f.inbox + "#k=" + kKey, K::Inbox, f.inbox, hash},
      {"https://vault.example/?m=" + f.inboxWithoutPayload, K::Unknown, {}, {}},
      {"https://vault.example/?m=" + f.setup, K::VaultReplicaSetup, f.setup, {}},
      {"https://vault.example/?m=" + f.enroll, K::VaultReplicaEnroll, f.enroll, {}},
      {"https://vault.example/?m=" + f.inlineShare + "#k=" + kKey, K::InlineShareOpen, f.inlineShare, hash},
      {"obx:///?m=" + f.lan, K::LanSyncSession, f.lan, {}},
      {f.replicaSync, K::ReplicaSyncSession, f.replicaSync, {}},
      {"/?m=" + f.ttl, K::IssuanceTtlProof, f.ttl, {}},
  };
}

TEST(UniversalLink, ClassifiesEveryForm) {
  for (const auto& c : linkCases()) {
    const ScannedPayload p = classifyScannedPayload(c.text);
    EXPECT_EQ(scannedPayloadKindName(p.kind), scannedPayloadKindName(c.kind)) << c.text;
    EXPECT_EQ(p.m, c.m) << c.text;
    EXPECT_EQ(p.urlHash, c.urlHash) << c.text;
    // The expected `raw` is worked out here without the code under test: the text minus spaces and
    // line feeds at both ends. Text with no other character gives npos, and so the empty string.
    EXPECT_EQ(p.raw, std::string(c.text.find_first_not_of(" \n") == std::string::npos
                                     ? ""
                                     : c.text.substr(c.text.find_first_not_of(" \n"),
                                                     c.text.find_last_not_of(" \n") - c.text.find_first_not_of(" \n") + 1)))
        << c.text;
    EXPECT_EQ(p.envelope.has_value(), c.kind != ScannedPayloadKind::Unknown) << c.text;
  }
}

// The web platform's URL parser (Node 20) and ours agree on every URL of the table.
TEST(UniversalLink, NodeUrlAgreesWithOurReader) {
  json texts = json::array();
  for (const auto& c : linkCases()) texts.push_back(c.text);
  // Adds corners of URL syntax to the table: encoded dots, backslashes, a missing "//", user info,
  // a port above 65535, a malformed percent sequence, an IPv6 host and an opaque path.
  for (const char* extra : {"https://h.example/%2e/?m=a", "https:\\\\h.example\\?m=b", "https:h.example?m=c+d",
                            "http://u:p@h.example:80/./?m=e&m=f", "https://h.example:99999/?m=g", "foo:bar?m=h",
                            "foo://host/?m=%zz", "obx://?m=i", "https://[::1]:8080/?m=j#k=%41", "mailto:x@y?m=k"})
    texts.push_back(extra);
  char path[] = "/tmp/obx-links-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  { std::ofstream(path) << texts.dump(); }
  // With `node -e`, the first extra argument is process.argv[1], here the file path. The script
  // stands between single quotes in the shell command, so it must not contain one itself. A text
  // that URL refuses gives only ok:false.
  const std::string script =
      "const t=JSON.parse(require(\"fs\").readFileSync(process.argv[1],\"utf8\"));"
      "console.log(JSON.stringify(t.map(s=>{try{const u=new URL(s.trim());const f=new URLSearchParams(u.hash.slice(1));"
      "return {ok:true,root:u.pathname.replace(/\\/$/,\"\")===\"\",m:u.searchParams.get(\"m\"),k:f.get(\"k\")}}"
      "catch(e){return {ok:false}}})))";
  FILE* pipe = popen(("node -e '" + script + "' " + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the process and returns its exit status, so a missing `node` or a script
  // error fails the test here, before the output is parsed.
  ASSERT_EQ(pclose(pipe), 0) << out;
  std::remove(path);
  const json node = json::parse(out);
  ASSERT_EQ(node.size(), texts.size());
  int parsedByBoth = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string text = texts[i];
    const auto ours = parseLinkUrl(text);
    ASSERT_EQ(ours.has_value(), node[i]["ok"].get<bool>()) << text;
    if (!ours) continue;
    ++parsedByBoth;
    std::string path = ours->path;
    if (!path.empty() && path.back() == '/') path.pop_back();
    EXPECT_EQ(path.empty(), node[i]["root"].get<bool>()) << text;
    const auto m = ours->query ? searchParam(*ours->query, "m") : std::nullopt;
    // URLSearchParams gives null for a missing name, so nullopt becomes JSON null first. An empty
    // value stays an empty string and remains distinct from a missing one.
    EXPECT_EQ(m ? json(*m) : json(nullptr), node[i]["m"]) << text;
    const auto k = ours->fragment ? searchParam(*ours->fragment, "k") : std::nullopt;
    EXPECT_EQ(k ? json(*k) : json(nullptr), node[i]["k"]) << text;
  }
  // Keeps the test from passing only because nearly every text was refused.
  EXPECT_GT(parsedByBoth, 20);
}

TEST(UniversalLink, FragmentsAndSchemeForm) {
  EXPECT_EQ(readFragmentKey("#k=abc"), "abc");
  EXPECT_EQ(readFragmentKey("k=abc"), "abc");
  EXPECT_EQ(readFragmentKey("#k="), std::nullopt);
  EXPECT_EQ(readFragmentSharePassphrase("#sp=two%20words%26more"), "two words&more");
  EXPECT_EQ(readFragmentSharePassphrase("#sp="), std::nullopt);
  EXPECT_EQ(fragmentSharePassphraseHash("two words&more"), "#sp=two%20words%26more");
  EXPECT_EQ(fragmentKeyHash("a+b/c="), "#k=a%2Bb%2Fc%3D");
  EXPECT_EQ(withFragmentKey("https://v.example/?m=x#sp=old", "KEY"), "https://v.example/?m=x#k=KEY");
  EXPECT_EQ(readMessageParam("?a=1&m=xyz#m=other"), "xyz");
  EXPECT_EQ(toDeepLinkScheme(std::string("https://v.example/?m=") + kHosted + "#k=z"),
            std::string("obx:///?m=") + kHosted);
  EXPECT_EQ(toDeepLinkScheme("https://v.example/other?m=x"), std::nullopt);
  EXPECT_EQ(vaultOriginOrDefault("https://mine.example/", "https://page.example", "https://canon.example"),
            "https://mine.example");
  EXPECT_EQ(vaultOriginOrDefault(std::nullopt, "https://page.example", "https://canon.example"), "https://page.example");
  EXPECT_EQ(vaultOriginOrDefault(std::nullopt, std::nullopt, "https://canon.example/"), "https://canon.example");
}

TEST(UniversalLink, BuildersMakeLinksThatClassifyBack) {
  constexpr std::int64_t kNow = 1'760'000'000'000;
  // With this trailing slash, the prefix check below fails if a builder keeps it and makes
  // "//?m=".
  const std::string origin = "https://vault.example/";
  // For `correlationId` only presence is compared, since some builders generate a new one; sender
  // and expiry are compared by value. The added 900,000 and 600,000 ms are the fifteen and ten
  // minute link lifetimes.
  const struct {
    std::string link;
    ScannedPayloadKind kind;
    bool correlationId;
    std::optional<std::string> senderDid;
    std::optional<std::uint64_t> expiresAt;
  } kCases[] = {
      {buildHostedShareOpenLink(HostedShareOpenPayload{"abc", {}, {}}, origin), ScannedPayloadKind::HostedShareOpen,
       true, {}, {}},
      {buildContactInviteLink(ContactInvitePayload{2, kLinkKeyDid, "did:peer:2.x", "sig"}, origin),
       ScannedPayloadKind::Contact, true, kLinkKeyDid, {}},
      {buildReplicaSetupLink(ReplicaSetupPayload{kLinkKeyDid, "00112233445566778899aabbccddeeff", "PC", false}, "did:key:vault",
                             origin, kNow),
       ScannedPayloadKind::VaultReplicaSetup, true, "did:key:vault", kNow + 900'000},
      {buildReplicaEnrollLink(ReplicaEnrollPayload{{Bytes(5, 1)}}, origin, kNow), ScannedPayloadKind::VaultReplicaEnroll,
       false, {}, kNow + 900'000},
      {buildLanSyncSessionLink(linkLanOffer(), origin, kNow), ScannedPayloadKind::LanSyncSession, true, kLinkKeyDid,
       kNow + 600'000},
      {buildReplicaSyncSessionLink(linkSyncOffer(), origin, kNow), ScannedPayloadKind::ReplicaSyncSession, true, kLinkKeyDid,
       kNow + 600'000},
      {buildInlineShareBlobLink(InlineShareBlobPayload{{Bytes(5, 2)}},
                                {origin, MessagePreview{"note", "Hi", {}, {}}}),
       ScannedPayloadKind::InlineShareOpen, true, {}, {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.link.rfind("https://vault.example/?m=", 0), 0u) << c.link;
    const ScannedPayload p = classifyScannedPayload(c.link);
    // This has to end the test on failure, because the next lines read through `p.envelope`, which
    // is empty for an unknown kind.
    ASSERT_EQ(p.kind, c.kind) << c.link;
    EXPECT_EQ(p.envelope->correlationId.has_value(), c.correlationId) << c.link;
    EXPECT_EQ(p.envelope->senderDid, c.senderDid) << c.link;
    EXPECT_EQ(p.envelope->expiresAt, c.expiresAt) << c.link;
    EXPECT_EQ(classifyScannedPayload(*toDeepLinkScheme(c.link)).m, p.m);
  }
  // Index 4 is the LAN link, so this line depends on the order of the table. Its correlation id
  // must be the session id of the offer.
  EXPECT_EQ(classifyScannedPayload(kCases[4].link).envelope->correlationId, kLinkUuid);
  EXPECT_EQ(buildUniversalLinkFromWire(base64UrlToBytes(kHosted), "https://o.example"),
            std::string("https://o.example/?m=") + kHosted);

  // The inbox round trip compares whole messages, so the fields set here must survive the way into
  // an envelope and back.
  InboxMessage message;
  message.id = kLinkUuid;
  message.messageType = "program_redeem_ack_v1";
  message.recipientDid = kLinkKeyDid;
  message.envelope = InboxEnvelope{1, "program_redeem_ack_v1", {{"threadId", kLinkUuid}, {"issuanceId", kLinkUuid}}, "sig"};
  const std::string link = buildInboxDeepLinkUrl(message, origin);
  EXPECT_EQ(parseInboxDeepLinkPayload(*extractUniversalLinkParam(link)), message);
}

TEST(UniversalLink, DecodingErrors) {
  // The prefix tells which error class was thrown, and no exception gives an empty string. An
  // exception of another type passes through and fails the test.
  const auto errorOf = [](const std::function<void()>& fn) -> std::string {
    try {
      fn();
    } catch (const UniversalDeepLinkError& e) {
      return std::string("universal: ") + e.what();
    } catch (const InboxDeepLinkError& e) {
      return std::string("inbox: ") + e.what();
    }
    return "";
  };
  EXPECT_EQ(errorOf([] { decodeUniversalLinkParam("AAAA"); }), "universal: Message wire payload is too short.");
  EXPECT_EQ(errorOf([] { decodeUniversalLinkParam("T0MGAAcACAADYWJjAAAA"); }), "universal: Invalid message wire magic.");
  // Only the prefix is checked, which leaves the wording of the base64url error open.
  EXPECT_NE(errorOf([] { decodeUniversalLinkParam("!!!!"); }).rfind("universal: ", 0), std::string::npos);
  EXPECT_EQ(errorOf([] { parseInboxDeepLinkPayload(kHosted); }), "inbox: Not an inbox message envelope.");
  EXPECT_EQ(decodeUniversalLinkParam(std::string(" ") + kHosted + " ").action, "hosted_share_open_v1");
}

TEST(UniversalLink, LinkTextAndRoutes) {
  const Frames f;
  const std::string h = kHosted;
  // Builds payloads by hand for combinations the classifier doesn't produce, such as an https text
  // without a key in its fragment but with `urlHash` set.
  const auto payloadWith = [](std::string raw, std::optional<std::string> m, std::optional<std::string> hash) {
    ScannedPayload p;
    p.kind = ScannedPayloadKind::HostedShareOpen;
    p.raw = std::move(raw);
    p.m = std::move(m);
    p.urlHash = std::move(hash);
    return p;
  };
  // In the second row the key moves from the query to the fragment and the scheme is dropped. In
  // the third the "sp" value gives way to the key, while the origin stays.
  const struct {
    const char* label;
    ScannedPayload payload;
    std::string linkText;
  } kCases[] = {
      {"raw carries the key", classifyScannedPayload("https://v.example/?m=" + h + "#k=K"), "https://v.example/?m=" + h + "#k=K"},
      {"key in the scheme query", classifyScannedPayload("obx:?m=" + h + "&k=K"), "/?m=" + h + "#k=K"},
      {"https raw, key elsewhere", payloadWith("https://v.example/?m=" + h + "#sp=x", h, "#k=K"),
       "https://v.example/?m=" + h + "#k=K"},
      {"relative raw", payloadWith("?m=" + h + "#sp=x", h, "#k=K"), "/?m=" + h + "#k=K"},
      {"raw without key", classifyScannedPayload("https://v.example/?m=" + h), "https://v.example/?m=" + h},
      {"no raw", payloadWith("", h, {}), "/?m=" + h},
      {"nothing", payloadWith("", {}, {}), ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(scannedPayloadLinkText(c.payload), c.linkText) << c.label;

  // Bare frames follow "ctxLink=" unchanged because base64url text has nothing to encode, while
  // the relative link has its "/", "?", "=" and "#" encoded.
  const struct {
    std::string text;
    std::string route;
  } kRoutes[] = {
      {"https://vault.example/?m=" + f.contact, "/contacts"},
      {"/?m=" + h + "#k=K", "/receive/link?ctxLink=%2F%3Fm%3D" + h + "%23k%3DK"},
      {f.inbox, "/receive/link?ctxLink=" + f.inbox},
      {f.inlineShare, "/receive/link?ctxLink=" + f.inlineShare},
      {f.setup, "/link"},
      {f.enroll, "/link"},
      {f.lan, "/sync/lan"},
      {f.replicaSync, "/sync/p2p"},
      {f.ttl, "/receive"},
      {f.pxp, "/dashboard"},
      {"junk", "/dashboard"},
  };
  for (const auto& c : kRoutes) EXPECT_EQ(routeForScannedPayload(classifyScannedPayload(c.text)), c.route) << c.text;
  // A share kind without an `m` opens the inbox, not the receive page.
  EXPECT_EQ(routeForScannedPayload(payloadWith("", {}, {})), "/inbox");

  EXPECT_TRUE(isLinkForInboxImport(classifyScannedPayload(f.inbox)));
  EXPECT_FALSE(isLinkForInboxImport(classifyScannedPayload(f.setup)));
  EXPECT_TRUE(isNonInboxPayloadKind(ScannedPayloadKind::IssuanceTtlProof));
  EXPECT_FALSE(isNonInboxPayloadKind(ScannedPayloadKind::Contact));
  EXPECT_EQ(scannedPayloadKindLabel(ScannedPayloadKind::Unknown), "Obx QR");
  EXPECT_EQ(scannedPayloadKindLabel(ScannedPayloadKind::ReplicaSyncSession), "P2P sync session");

  // A root route with a message is classified. A message under another path, or a root route
  // without one, gives nullopt and not a payload of kind Unknown.
  EXPECT_EQ(classifyUniversalLinkRoute("/", "?m=" + h)->kind, ScannedPayloadKind::HostedShareOpen);
  EXPECT_EQ(classifyUniversalLinkRoute("/inbox", "?m=" + h), std::nullopt);
  EXPECT_EQ(classifyUniversalLinkRoute("", "?x=1"), std::nullopt);
}

}  // namespace
}  // namespace obx::core::codec
