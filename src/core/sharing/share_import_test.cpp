// The pure steps of a share import: the values of a kept fragment, which hosted share and which relay
// blobs a body needs, and the re-seal of a delegated chunk under the new attachment's id.
#include "core/sharing/share_import.h"

#include <gtest/gtest.h>

#include "core/codec/cbf_box.h"
#include "core/codec/chunk_frame.h"
#include "core/crypto/crypto.h"
#include "core/keys/did_document.h"
#include "core/keys/vault_did.h"

namespace obx::core::sharing {
namespace {

using Json = nlohmann::json;

// A value ends at the fragment's own separators and is percent-decoded after that: "a%20b%26c"
// gives "a b&c", so an escaped ampersand stays part of the value. An absent name and an empty
// value both give nullopt, so callers have a single case to handle.
TEST(ShareImport, FragmentValuesAndHostedShareIds) {
  EXPECT_EQ(shareFragmentValue("#k=abc_-1", "k"), std::optional<std::string>("abc_-1"));
  EXPECT_EQ(shareFragmentValue("#sp=a%20b%26c", "sp"), std::optional<std::string>("a b&c"));
  EXPECT_EQ(shareFragmentValue("#k=abc", "sp"), std::nullopt);
  EXPECT_EQ(shareFragmentValue("#k=", "k"), std::nullopt);

  EXPECT_EQ(hostedRelayShareId(Json{{"shareMode", "hosted"}, {"relayShareId", "r1"}}), std::optional<std::string>("r1"));
  // A body that carries its envelope, another mode or an empty id needs no download.
  EXPECT_EQ(hostedRelayShareId(Json{{"shareMode", "hosted"}, {"relayShareId", "r1"}, {"shareFileEnvelopeJson", Json::object()}}),
            std::nullopt);
  EXPECT_EQ(hostedRelayShareId(Json{{"shareMode", "inline"}, {"relayShareId", "r1"}}), std::nullopt);
  EXPECT_EQ(hostedRelayShareId(Json{{"shareMode", "hosted"}, {"relayShareId", ""}}), std::nullopt);
}

// The sidecar id comes first although the attachments are walked separately, and the blob ids
// follow in order of first appearance. The second "b2" adds nothing, and the entry whose id is the
// number 5 is skipped without failing the whole list.
TEST(ShareImport, DelegatedBlobIdsListTheSidecarFirstAndEachBlobOnce) {
  SharePackage package;
  package.delegatedManifest = Json{{"itemPayloadDelegation", {{"fullPayloadSidecarRelayId", "side"}}},
                                   {"attachmentDelegations", Json::array({{{"blobRelayId", "b2"}},
                                                                          {{"blobRelayId", "b1"}},
                                                                          {{"blobRelayId", "b2"}},
                                                                          {{"blobRelayId", 5}}})}};
  EXPECT_EQ(delegatedBlobIds(package), (std::vector<std::string>{"side", "b2", "b1"}));
  // A package without a delegated manifest needs no blobs, so the result is an empty list and not
  // an error.
  EXPECT_TRUE(delegatedBlobIds(SharePackage{}).empty());
}

TEST(ShareImport, AResealedChunkOpensUnderTheNewIdOnlyAtItsPlace) {
  const Bytes key = crypto::randomBytes(32);
  const std::string sender = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string mine = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const Bytes plain = {1, 2, 3, 4, 5};
  // The frame is chunk 1 of 3 under the sender's id; the refusals below vary exactly these values.
  const Bytes fetched = codec::encryptChunkFrame(key, sender, 1, 3, plain);

  Bytes out;
  // The plain bytes come back through `out` and the new frame as the return value, so a caller can
  // use the content without opening the new frame again.
  const Bytes resealed = resealDelegatedChunk(key, fetched, mine, 1, 3, out);
  EXPECT_EQ(out, plain);
  const auto header = codec::readChunkFrameHeader(resealed);
  EXPECT_EQ(header.refId, mine);
  EXPECT_EQ(codec::openChunkFrame(key, resealed), plain);
  // Both frames are sealed with the same key, so the re-seal has to use an IV of its own and not
  // carry over the fetched one.
  EXPECT_NE(codec::decodeChunkFrame(resealed).iv, codec::decodeChunkFrame(fetched).iv);

  struct Case {
    const char* name;
    Bytes frame;
    std::uint32_t index;
    std::uint32_t count;
  };
  Bytes flipped = fetched;
  // Changing one bit keeps the length, so this refusal cannot come from a size check.
  flipped.back() ^= 1;
  // The index and count are the caller's expectation, compared with what the frame was sealed for.
  // A frame made as 1 of 3 is refused as 0 of 3 and as 1 of 4, so a valid chunk cannot end up at
  // another place in the file.
  const std::vector<Case> refused = {
      {"another index", fetched, 0, 3},
      {"another count", fetched, 1, 4},
      {"altered ciphertext", flipped, 1, 3},
      {"no frame", Bytes{1, 2, 3}, 1, 3},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Bytes ignored;
    // Only the refusal is fixed here, not the exception type, because the cases may fail at
    // different steps.
    EXPECT_ANY_THROW(resealDelegatedChunk(key, c.frame, mine, c.index, c.count, ignored));
  }
  // The wrong key does not open it either.
  Bytes ignored;
  EXPECT_ANY_THROW(resealDelegatedChunk(crypto::randomBytes(32), fetched, mine, 1, 3, ignored));
}

TEST(ShareImport, BodiesWithoutAPackageSayWhatIsMissing) {
  // The clock stands still at 0, so the outcome of the cases does not depend on when the test
  // runs.
  PassphraseAttemptThrottle throttle([] { return int64_t{0}; });
  const auto templates = templateLookupWithBuiltins({});
  // The JSON returned here has no schemaVersion, so it is no valid share package: a case that
  // reached this opener could not import by accident.
  const auto opener = [](const std::string& sender, const contacts::V2vCiphertext& m) {
    return Json{{"opened", sender + ":" + m.ciphertext + m.iv + m.salt}};
  };
  struct Case {
    Json body;
    std::optional<std::string> sender;
    std::string message;
  };
  // For v2v the table separates two failures: all three texts without a sender report the missing
  // sender, while a known sender with no IV and salt reports a missing payload. A hosted body
  // whose envelope was not put in beforehand fails like an inline body without one.
  const std::vector<Case> cases = {
      {Json{{"shareMode", "file"}}, std::nullopt, kShareFileMissingText},
      {Json{{"shareMode", "inline"}}, std::nullopt, kShareEnvelopeMissingText},
      {Json{{"shareMode", "hosted"}, {"relayShareId", "r1"}}, std::nullopt, kShareEnvelopeMissingText},
      {Json{{"shareMode", "v2v"}, {"v2vCiphertext", "Yw=="}, {"v2vIv", "aQ=="}, {"v2vSalt", "cw=="}}, std::nullopt,
       kNoSenderKeyDidText},
      {Json{{"shareMode", "v2v"}, {"v2vCiphertext", "Yw=="}}, std::string("did:key:zA"), kMissingPayloadText},
      {Json{{"category", "note"}}, std::nullopt, kMissingPayloadText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    ShareImportRequest request;
    // The request holds a pointer to the body, so the body must outlive the import call; here it
    // lives in `cases`.
    request.body = &c.body;
    request.senderKeyDid = c.sender;
    // Stays empty when nothing is thrown, which makes an unexpected success visible in the
    // comparison below.
    std::string message;
    try {
      importSharedAssetMessage(request, throttle, templates, opener);
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
  }
  // The three v2v texts go to the opener with the sender; what it opens must be a share package.
  const Json v2v = {{"shareMode", "v2v"}, {"v2vCiphertext", "Yw=="}, {"v2vIv", "aQ=="}, {"v2vSalt", "cw=="}};
  ShareImportRequest request;
  request.body = &v2v;
  request.senderKeyDid = "did:key:zA";
  std::string seen;
  // Records its arguments by reference, so `seen` shows after the call what the importer passed
  // on.
  const auto capture = [&seen](const std::string& sender, const contacts::V2vCiphertext& m) {
    seen = sender + " " + m.ciphertext + " " + m.iv + " " + m.salt;
    return Json{{"schemaVersion", 1},
                {"mode", "v2v"},
                {"createdAt", 1},
                {"itemSnapshot", {{"category", "note"}, {"title", "T"}, {"fields", {{"body", "b"}, {"n", 1}}}}}};
  };
  const ObtainedShare obtained = importSharedAssetMessage(request, throttle, templates, capture);
  // The texts arrive unchanged and still in Base64; decoding them is left to the opener.
  EXPECT_EQ(seen, "did:key:zA Yw== aQ== cw==");
  // The opened package names no senderKeyDid, so the flag cannot come from the package itself.
  EXPECT_TRUE(obtained.senderVerified);
  // The field "n" holds the number 1 and is dropped, because snapshot fields keep only text
  // values.
  EXPECT_EQ(obtained.package.itemSnapshot.fields, (std::vector<std::pair<std::string, std::string>>{{"body", "b"}}));
}

// The sender of a signed box is the one whose document's signing key verifies the box: naming a
// Key DID in the header, or holding some other valid document, proves nothing.
TEST(ShareImport, ASignedBoxSenderIsValidOnlyAgainstItsOwnSigningKey) {
  const auto sender = keys::generateRandomVaultKeyDid();
  const auto stranger = keys::generateRandomVaultKeyDid();
  const Bytes payload = {'s', 'h', 'a', 'r', 'e'};
  // Seals the same payload each time, so the boxes differ only in their signer; nullopt makes an
  // unsigned box.
  const auto seal = [&payload](const std::optional<codec::CbfSigner>& signer) {
    codec::CbfSealOptions options;
    options.payloadKind = 1;
    options.sign = signer;
    return codec::sealCbfBox(codec::createCbfCrypto(), payload, options);
  };
  // The signer pairs a private key with a Key DID chosen by the caller, and sealing does not tie
  // the two together. That is what makes the mismatched box below possible.
  const Bytes signedBox = seal(codec::CbfSigner{*sender.signPrivateKey, sender.keyDid});
  // The stranger's key signing under the sender's name.
  const Bytes impostorBox = seal(codec::CbfSigner{*stranger.signPrivateKey, sender.keyDid});
  const Bytes unsignedBox = seal(std::nullopt);
  Bytes tampered = signedBox;
  tampered.back() ^= 0x01;
  const Json senderDoc = keys::buildSigningDidDocument(sender);
  const Json strangerDoc = keys::buildSigningDidDocument(stranger);
  // Only the method list is emptied; the rest of the document still belongs to the sender.
  Json noMethods = senderDoc;
  noMethods["verificationMethod"] = Json::array();

  struct Case {
    const char* name;
    Bytes box;
    Json document;
    bool valid;
    // The Key DID the header claims, which is reported even when `valid` is false. Code that uses
    // the name must therefore look at `valid` first.
    std::optional<std::string> named;
  };
  const std::vector<Case> cases = {
      {"signed, own document", signedBox, senderDoc, true, sender.keyDid},
      {"signed, someone else's document", signedBox, strangerDoc, false, sender.keyDid},
      {"signed by another key under the sender's name", impostorBox, senderDoc, false, sender.keyDid},
      {"unsigned", unsignedBox, senderDoc, false, std::nullopt},
      {"one byte changed", tampered, senderDoc, false, sender.keyDid},
      {"document without a signing method", signedBox, noMethods, false, sender.keyDid},
      {"document that is not an object", signedBox, Json("did:key:z"), false, sender.keyDid},
      {"not a box", Bytes{1, 2, 3}, senderDoc, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Malformed input, such as a text in place of the document or three stray bytes in place of
    // the box, gives an invalid result and no exception.
    const SignedBoxSender result = verifySignedBoxSender(c.box, c.document);
    EXPECT_EQ(result.valid, c.valid);
    EXPECT_EQ(result.senderKeyDid, c.named);
  }
}

}  // namespace
}  // namespace obx::core::sharing
