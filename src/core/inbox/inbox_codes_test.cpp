// The inbox's vocabularies as tables: dispositions, the classification of failures into error codes,
// and the list titles.
#include <gtest/gtest.h>

#include "core/inbox/inbox_codes.h"

namespace obx::core::inbox {
namespace {

// A type missing from the tables must still get an answer from all three functions.
// "something_new" is expected to be "normal", so it waits for the user instead of being applied,
// to carry its own text as label, and to borrow the asset share's relay summary.
TEST(InboxCodes, DispositionsLabelsAndRelaySummariesOfTheTypes) {
  const struct {
    std::string_view type;
    std::string_view disposition;
    std::string label;
    std::string_view relaySummary;
  } cases[] = {
      {kTypeAssetShare, "normal", "Asset share", "Encrypted asset share (cloud relay)"},
      {kTypeProgramRedeemAck, "auto_apply", "Program issuance", "Encrypted program redeem ack (cloud relay)"},
      {kTypeFeedEntry, "auto_apply", "Feed entry", "Encrypted feed entry (cloud relay)"},
      {kTypeContactProfilePush, "normal", "Profile shared", "Profile shared (cloud relay)"},
      {kTypeContactProfileRevoke, "auto_apply", "Profile access revoked", "Profile access revoked (cloud relay)"},
      {"something_new", "normal", "something_new", "Encrypted asset share (cloud relay)"},
  };
  for (const auto& c : cases) {
    // The streamed type names the failing row, since an EXPECT failure does not stop the loop.
    EXPECT_EQ(inboxIngestDispositionFor(c.type), c.disposition) << c.type;
    EXPECT_EQ(inboxMessageTypeLabel(c.type), c.label) << c.type;
    EXPECT_EQ(relaySummaryForType(c.type), c.relaySummary) << c.type;
  }
}

// The rows show a code winning over the phase: "decryption_failed" becomes "decrypt_failed" even
// in the accept phase. Where the code says nothing, the phase decides, so the same "boom" is
// "decrypt_failed" while decrypting and "import_failed" while signing.
TEST(InboxCodes, ClassifiesFailuresByTheirCodeAndPhase) {
  // The generic parameter keeps each error's concrete type, so one table can mix handler, ingest,
  // plain and standard exceptions without slicing them.
  auto thrown = [](auto error) { return std::make_exception_ptr(error); };
  const struct {
    std::exception_ptr failure;
    InboxErrorPhase phase;
    std::string code;
  } cases[] = {
      {thrown(InboxHandlerError(kErrBlockedSender, "Sender is blocked.")), InboxErrorPhase::accept, "blocked_sender"},
      {thrown(InboxHandlerError(kErrFeedSubscriptionInactive, "Feed subscription is inactive.")),
       InboxErrorPhase::accept, "feed_subscription_inactive"},
      {thrown(InboxIngestError(kIngestExpiredCode, "This message has expired.")), InboxErrorPhase::accept, "expired"},
      {thrown(Error("verify_failed", "x")), InboxErrorPhase::accept, "verify_failed"},
      {thrown(Error("decryption_failed", "Decryption failed. Wrong password or corrupted data.")),
       InboxErrorPhase::accept, "decrypt_failed"},
      {thrown(Error("relay_request_failed", "Share relay request failed.")), InboxErrorPhase::accept,
       "relay_fetch_failed"},
      {thrown(Error("field_not_presentable", "x")), InboxErrorPhase::sign, "unsupported_type"},
      // The text no longer decides: an uncoded failure mentioning "expired" is an import failure.
      {thrown(Error("The share has expired.")), InboxErrorPhase::accept, "import_failed"},
      {thrown(Error("anything")), InboxErrorPhase::decrypt, "decrypt_failed"},
      {thrown(std::runtime_error("boom")), InboxErrorPhase::decrypt, "decrypt_failed"},
      {thrown(std::runtime_error("boom")), InboxErrorPhase::sign, "import_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyInboxError(c.failure, c.phase), c.code) << c.code;
}

// A plain function, because its address is passed as the labeller. The wrapper makes it visible in
// a title whether the category went through it.
std::string label(std::string_view category) { return "Label(" + std::string(category) + ")"; }

// Blank texts count as absent: with the title " " the asset share falls back to "login" alone.
// Feed entries differ from asset shares in using the category only when a labeller is given, so
// "note" without one ends as "Feed entry".
TEST(InboxCodes, TitlesByTypeFromTrimmedPreviewTexts) {
  auto preview = [](std::optional<std::string> category, std::optional<std::string> title,
                    std::optional<std::string> summary) {
    InboxMessagePreview p;
    p.category = std::move(category);
    p.titleHint = std::move(title);
    p.summary = std::move(summary);
    return p;
  };
  const struct {
    std::string_view type;
    InboxMessagePreview preview;
    bool labeller;
    std::string title;
  } cases[] = {
      {kTypeAssetShare, preview(" login ", " Bank ", "s"), true, "Label(login) \xC2\xB7 Bank"},
      {kTypeAssetShare, preview("login", " ", "s"), false, "login"},
      {kTypeAssetShare, preview(std::nullopt, std::nullopt, " sum "), false, "sum"},
      {kTypeAssetShare, preview(std::nullopt, std::nullopt, std::nullopt), false, "Asset share"},
      {kTypeLegacyRelease, preview("c", "t", std::nullopt), false, "Legacy release"},
      {kTypeFeedSubscribeAck, preview("c", std::nullopt, "sum"), false, "sum"},
      {kTypeFeedEntry, preview("note", "t", std::nullopt), true, "t"},
      {kTypeFeedEntry, preview("note", std::nullopt, std::nullopt), false, "Feed entry"},
      {kTypeFeedEntry, preview("note", std::nullopt, std::nullopt), true, "Label(note)"},
  };
  for (const auto& c : cases) {
    // The preview is passed by address, so the table row has to outlive the call.
    EXPECT_EQ(inboxPreviewTitle({c.type, &c.preview, c.labeller ? &label : nullptr, std::nullopt}), c.title) << c.title;
  }
  // A fourth argument that is given but blank yields "Digital legacy release", while the table's
  // legacy row, which gives none, expects "Legacy release".
  InboxMessagePreview none;
  EXPECT_EQ(inboxPreviewTitle({kTypeLegacyRelease, &none, nullptr, std::string(" ")}), "Digital legacy release");
  // Surrounding spaces are ignored, but the whole sentence has to match; its first two words alone
  // are not generic.
  EXPECT_TRUE(isGenericInboxSummary("  Inline share \xE2\x80\x94 accept to store in your vault "));
  EXPECT_FALSE(isGenericInboxSummary("Inline share"));
}

}  // namespace
}  // namespace obx::core::inbox
