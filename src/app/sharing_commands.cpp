// Sharing for the page: the quick send's share files and boxes, opening a share file or text by its
// key delivery (passphrase and key attempts counted by the engine's throttle), and the secrets of
// shares with their length rules. Passphrases come to the engine and stay here; the only key an
// answer holds is a fragment key the user asked a share to be sealed with.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/link_origin.h"
#include "core/events/clock_and_ids.h"
#include "core/sharing/share_box.h"
#include "core/sharing/share_package.h"
#include "core/sharing/share_links.h"
#include "core/sharing/share_secrets.h"
#include "core/util/encoding.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace sharing = core::sharing;

// Shared by the argument refusals made in this file; the tests match this code exactly, so
// changing it changes what callers see.
constexpr const char* kInvalidShareArgs = "invalid_args";

// The returned lookup may call back into the engine through a captured reference, so it must not
// outlive the engine. The handlers below use it within one call while their own shared pointer
// keeps the engine alive.
sharing::TemplateLookup templateLookup(Engine& engine) {
  return sharing::templateLookupWithBuiltins(
      [&engine](std::string_view slug) { return engine.templates().findBySlug(slug); });
}

// Maps the optional `kind` to the enum. An absent kind counts as "passphrase", while an unknown
// name such as "pin" is refused instead of falling back to that default.
Result<sharing::SecretKind> secretKindArg(const Call& call) {
  auto kind = call.args().optionalText("kind");
  if (!kind) return kind.failure();
  const std::string name = kind.value().value_or("passphrase");
  if (name == "passphrase") return sharing::SecretKind::Passphrase;
  if (name == "oob") return sharing::SecretKind::Oob;
  return fail(kInvalidShareArgs, "`kind` must be \"passphrase\" or \"oob\".");
}

// Takes the raw JSON value rather than a string, so a missing or non-text member gets the same
// refusal as text that does not decode. The decoder's exception is turned into a failure here,
// which lets callers return early.
Result<Bytes> base64Arg(const Json& value, std::string_view what) {
  if (!value.is_string()) return fail(kInvalidShareArgs, "`" + std::string(what) + "` must be Base64 text.");
  try {
    // `get_ref` reads the text in place without copying a possibly large file; it would throw on
    // another JSON type, hence the string check first.
    return util::base64Decode(value.get_ref<const std::string&>());
  } catch (const core::Error&) {
    return fail(kInvalidShareArgs, "`" + std::string(what) + "` must be Base64 text.");
  }
}

// The quick send's package: {text} for a note, else {files: [{name, mimeType?, dataBase64}]}.
Result<sharing::SharePackage> quickSendPackage(const Call& call) {
  // Two levels are tested for an optional argument: the outer result says whether reading it
  // failed, the inner optional whether it was given.
  auto title = call.args().optionalText("title");
  if (!title) return title.failure();
  auto text = call.args().optionalText("text");
  if (!text) return text.failure();
  const std::int64_t now = core::events::nowMs();
  // A given `text` wins, and `files` is then not read at all. Blank text still takes this branch
  // and is left to the builder to refuse.
  if (text.value()) return sharing::buildQuickSendTextPackage(title.value().value_or(""), *text.value(), now);
  auto list = call.args().list("files");
  if (!list) return list.failure();
  std::vector<sharing::QuickSendFile> files;
  for (const auto& entry : list.value()) {
    // The order of these tests matters: `[]` on a constant JSON object requires the key to exist,
    // so `contains` has to come before it.
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
        (entry.contains("mimeType") && !entry["mimeType"].is_string()))
      return fail(kInvalidShareArgs, "Each file needs a `name` text, a `dataBase64` text and optionally a `mimeType` text.");
    // A missing `dataBase64` becomes JSON null here, which `base64Arg` refuses as not being text.
    // One bad entry ends the whole call, so no partial package is built.
    auto bytes = base64Arg(entry.value("dataBase64", Json()), "dataBase64");
    if (!bytes) return bytes.failure();
    files.push_back({entry["name"].get<std::string>(), entry.value("mimeType", std::string()), std::move(bytes.value())});
  }
  // An empty list is passed on as it is, and the builder answers it with its own code. Without a
  // title the builder gets an empty one; two untitled files end up titled "2 files".
  return sharing::buildQuickSendFilesPackage(title.value().value_or(""), files, now);
}

// Reads how the share is to be sealed. `delivery` is required, and a passphrase is looked at just
// for passphrase delivery, so one sent along with "open" or "fragment" is ignored.
Result<sharing::ShareSealOptions> sealOptions(const Call& call) {
  auto delivery = call.args().text("delivery");
  if (!delivery) return delivery.failure();
  sharing::ShareSealOptions options;
  const auto parsed = sharing::parseKeyDelivery(delivery.value());
  if (!parsed) return fail(kInvalidShareArgs, "`delivery` must be \"open\", \"passphrase\" or \"fragment\".");
  options.delivery = *parsed;
  if (options.delivery == sharing::KeyDelivery::Passphrase) {
    auto passphrase = call.args().text("passphrase");
    if (!passphrase) return passphrase.failure();
    // Blankness is the sole rule applied at this point: two spaces are refused here, while the
    // length limits are reported by `sharing.checkSharePassphrase`.
    if (!sharing::isPassphraseNonEmpty(passphrase.value())) return fail(kInvalidShareArgs, "`passphrase` must not be blank.");
    options.passphrase = std::move(passphrase.value());
  }
  return options;
}

// A passphrase that is the unlocked vault's master password would hand the vault's password to
// whoever gets the share: refused before anything is sealed.
Result<void> refuseMasterPassword(Engine& engine, const sharing::ShareSealOptions& options) {
  // The optional is tested before it is dereferenced, and the session is asked last, so the other
  // deliveries pass without touching the vault. With no vault unlocked there is no match and the
  // passphrase is accepted.
  if (options.delivery == sharing::KeyDelivery::Passphrase && options.passphrase &&
      engine.sessionParts().session().sharePassphraseMatchesMasterPassword(*options.passphrase)) {
    return fail("share_passphrase_same_as_master", "Do not use your master password as the passphrase.");
  }
  return {};
}

// The part of the answer common to the share file and the bare box. It is built from the package
// and the sealing result, not from the options, so the passphrase cannot slip into it.
Json sealedAnswer(const sharing::SharePackage& package, const sharing::SealedSharePackage& sealed,
                  sharing::KeyDelivery delivery) {
  Json out = {{"keyDelivery", sharing::keyDeliveryName(delivery)},
              {"title", package.itemSnapshot.title},
              {"createdAt", package.createdAt}};
  // The member is left out entirely when sealing produced no key, so callers test for its presence
  // rather than for null.
  if (sealed.keyBase64Url) out["keyBase64Url"] = *sealed.keyBase64Url;
  return out;
}

// The share the page hands over: {fileBase64} (a share file or a bare box, as chosen from disk) or
// {shareFileText} (the Base64 text an inbox envelope carries).
Result<sharing::ShareEnvelope> envelopeArg(const Call& call) {
  const std::int64_t now = core::events::nowMs();
  // Read without a type check so that `base64Arg` can word the refusal. When both forms are given,
  // the file wins.
  auto file = call.args().optionalAny("fileBase64");
  if (!file) return file.failure();
  if (file.value()) {
    auto bytes = base64Arg(*file.value(), "fileBase64");
    if (!bytes) return bytes.failure();
    return sharing::shareEnvelopeFromBytes(bytes.value(), now);
  }
  // Required at this point, so a call carrying neither form fails here.
  auto text = call.args().text("shareFileText");
  if (!text) return text.failure();
  return sharing::shareEnvelopeFromShareFileText(text.value(), now);
}

Json envelopeSummary(const sharing::ShareEnvelope& envelope) {
  return {{"createdAt", envelope.createdAt}, {"keyDelivery", sharing::keyDeliveryName(envelope.keyDelivery)}};
}

}  // namespace

// The handlers copy the shared pointer, keeping the engine alive as long as they are registered.
// Those added with `table.core` return failures as results; the one added with `addCoreCommand`
// returns plain JSON and throws `core::Error` instead.
void registerSharingCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // Quick send: one command builds, seals and names the file the page saves.
  table.core("sharing.buildQuickSendFile", [engine](Call& call) -> Result<Json> {
    auto package = quickSendPackage(call);
    if (!package) return package.failure();
    auto options = sealOptions(call);
    if (!options) return options.failure();
    // Has to stay ahead of the sealing below, since a box already built with the master password
    // could be handed out.
    if (auto refused = refuseMasterPassword(*engine, options.value()); !refused) return refused.failure();
    const auto lookup = templateLookup(*engine);
    const sharing::SealedSharePackage sealed = sharing::buildSharePackageBox(package.value(), options.value(), lookup);
    // The envelope repeats the package's creation time and the delivery outside the sealed box,
    // which is what lets `sharing.inspectShareFile` report both without a key.
    const sharing::ShareEnvelope envelope =
        sharing::shareEnvelopeFromBox(sealed.cbfBoxBytes, package.value().createdAt, options.value().delivery);
    const sharing::ShareFileDownload download = sharing::shareFileDownload(envelope, package.value().itemSnapshot.title);
    Json out = sealedAnswer(package.value(), sealed, options.value().delivery);
    out["fileName"] = download.fileName;
    out["mimeType"] = download.mimeType;
    out["fileBase64"] = util::base64Encode(download.bytes);
    // Counts the raw file bytes, not the Base64 text, which is about a third longer: 3000 bytes
    // travel as 4000 characters.
    out["byteSize"] = download.bytes.size();
    out["byteSizeText"] = sharing::formatByteSize(download.bytes.size());
    return out;
  });
  // Answers the sealed box alone, without envelope, file name or size. The opening commands accept
  // such a box through `fileBase64` too.
  table.core("sharing.buildQuickSendBox", [engine](Call& call) -> Result<Json> {
    auto package = quickSendPackage(call);
    if (!package) return package.failure();
    auto options = sealOptions(call);
    if (!options) return options.failure();
    const sharing::SealedSharePackage sealed =
        sharing::buildSharePackageBox(package.value(), options.value(), templateLookup(*engine));
    Json out = sealedAnswer(package.value(), sealed, options.value().delivery);
    out["cbfBoxBase64"] = util::base64Encode(sealed.cbfBoxBytes);
    return out;
  });

  // The send hub's text link: {title?, text, delivery ("passphrase" | "fragment"), passphrase?, origin?}
  // -> {deepLinkUrl, fragmentKeyBase64Url}. Too large for a link: "inline_share_too_large".
  addCoreCommand(table, "sharing.createQuickSendLink", [engine](Call& call) {
    auto package = quickSendPackage(call);
    // Failures from the shared helpers are rethrown with code and text unchanged, so the caller
    // sees the same refusal as from the file command.
    if (!package) throw core::Error(package.failure().code, package.failure().text);
    auto options = sealOptions(call);
    if (!options) throw core::Error(options.failure().code, options.failure().text);
    // `sealOptions` accepts "open" because files may use it, so the narrower rule for links is
    // applied here.
    if (options.value().delivery == sharing::KeyDelivery::Open) {
      throw core::Error(kInvalidShareArgs, "`delivery` must be \"passphrase\" or \"fragment\".");
    }
    if (auto refused = refuseMasterPassword(*engine, options.value()); !refused) {
      throw core::Error(refused.failure().code, refused.failure().text);
    }
    const std::string origin = linkOriginArg(call);
    const auto link = sharing::createInlineShareLink(package.value(), options.value().delivery, options.value().passphrase,
                                                     origin, templateLookup(*engine), core::events::nowMs());
    // Unlike the file answer, the key member is present in both cases and is null when the link
    // was made without a fragment key.
    return Json{{"deepLinkUrl", link.deepLinkUrl},
                {"fragmentKeyBase64Url", link.fragmentKeyBase64Url ? Json(*link.fragmentKeyBase64Url) : Json(nullptr)}};
  });

  // Opening by delivery: what a share needs before it is opened, then the opening.
  table.core("sharing.inspectShareFile", [](Call& call) -> Result<Json> {
    // Needs no engine, secret or attempt count: it reads just the envelope, so the page can learn
    // whether to ask for a passphrase or a key.
    auto envelope = envelopeArg(call);
    if (!envelope) return envelope.failure();
    return envelopeSummary(envelope.value());
  });
  table.core("sharing.openShareFile", [engine](Call& call) -> Result<Json> {
    auto envelope = envelopeArg(call);
    if (!envelope) return envelope.failure();
    const sharing::ShareEnvelope& share = envelope.value();
    const sharing::SharePackageContext context{"file", share.createdAt, std::nullopt, std::nullopt};
    const auto lookup = templateLookup(*engine);
    sharing::SharePackage package;
    // The share itself decides which secret is needed, not the caller. A passphrase sent with an
    // open share is not read.
    switch (share.keyDelivery) {
      case sharing::KeyDelivery::Open:
        package = sharing::openShareEnvelope(share, lookup, context);
        break;
      case sharing::KeyDelivery::Passphrase: {
        // A missing passphrase returns before the throttle is involved, so it does not use up an
        // attempt. The fragment key below follows the same order.
        auto passphrase = call.args().text("passphrase");
        if (!passphrase) return passphrase.failure();
        package = sharing::openShareEnvelopeWithPassphrase(share, passphrase.value(), engine->shareAttempts(), lookup,
                                                           context);
        break;
      }
      case sharing::KeyDelivery::Fragment: {
        auto key = call.args().text("key");
        if (!key) return key.failure();
        package = sharing::openShareEnvelopeWithKey(share, key.value(), engine->shareAttempts(), lookup, context);
        break;
      }
    }
    // The opened package goes back whole, attachments included as Base64, next to the same summary
    // that inspecting gives.
    return Json{{"envelope", envelopeSummary(share)}, {"package", sharing::sharePackageToJson(package)}};
  });

  // Secrets and their rules.
  table.core("sharing.generateSharePassphrase", [](Call& call) -> Result<Json> {
    auto kind = secretKindArg(call);
    if (!kind) return kind.failure();
    return Json{{"secret", sharing::generateSharePassphrase(kind.value())}};
  });
  table.core("sharing.checkSharePassphrase", [engine](Call& call) -> Result<Json> {
    auto kind = secretKindArg(call);
    if (!kind) return kind.failure();
    auto passphrase = call.args().text("passphrase");
    if (!passphrase) return passphrase.failure();
    const std::string& text = passphrase.value();
    // Reports the rules instead of enforcing them, so a failing passphrase is still a successful
    // answer. For "pw-1" with kind "oob", `nonEmpty` is true but `lengthValid` is false, as 4
    // characters fall short of the minimum of 6.
    return Json{{"nonEmpty", sharing::isPassphraseNonEmpty(text)},
                {"lengthValid", sharing::isSharePassphraseLengthValid(text, kind.value())},
                {"minLength", sharing::minPassphraseLength(kind.value())},
                {"maxLength", sharing::maxPassphraseLength(kind.value())},
                {"matchesMasterPassword", engine->sessionParts().session().sharePassphraseMatchesMasterPassword(text)}};
  });
  registerShareRelayCommands(table, engine);
}

}  // namespace obx::app
