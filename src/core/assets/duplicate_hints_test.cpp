/*
 * Tests of the duplicate warnings, in two layers. The first calls the fingerprint rules and the
 * title normaliser directly with tables of values, with no vault involved. The second runs the
 * hint service on the records of a test vault through DuplicateEnv, which creates records and
 * builds the input of a save. The usual path there is to create records, ask for hints, dismiss
 * some by their key and ask again with the same input. The last test also reads the database as
 * text to see what a dismissal leaves behind.
 */
#include "core/assets/duplicate_hints.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "core/assets/asset_repository.h"
#include "core/assets/duplicate_titles.h"
#include "core/assets/item_service_test_env.h"
#include "core/data/row_readers.h"

namespace obx::core::assets {
namespace {

// The loop takes each rule by reference, so the result refers to the element in the shared table;
// with a copy it would refer to a dead local. An unknown id throws, so a misspelt rule name fails
// the test instead of passing unnoticed.
const FingerprintRule& rule(std::string_view id) {
  for (const auto& r : fingerprintRules())
    if (r.id == id) return r;
  throw std::runtime_error("no rule");
}

// Each case gives two payloads and whether they count as the same thing. An optional second value
// that is blank on one side does not prevent a match, as with the routing number "" against
// "021000021", while two differing values do, as with "1" against "2". Blank main values never
// match each other in these cases.
TEST(DuplicateFingerprints, MatchRules) {
  struct Case {
    const char* rule;
    Json a;
    Json b;
    bool match;
  };
  // Bank account numbers compare without their punctuation, so "12-34.56" equals "123456". Member
  // ids compare by digits: "M 1234" equals "1234" with four of them, while "M123" and "123" agree
  // on three digits and are still refused as too short.
  const Case cases[] = {
      {"credentialLoginFingerprint", {{"username", " Bob "}, {"url", "http://www.Mail.test:8080/"}},
       {{"username", "bob"}, {"url", "https://mail.test"}}, true},
      {"credentialLoginFingerprint", {{"username", "bob"}}, {{"username", "BOB"}}, true},  // neither has a URL
      {"credentialLoginFingerprint", {{"username", "bob"}, {"url", "mail.test/a"}},
       {{"username", "bob"}, {"url", "mail.test/b"}}, false},
      {"credentialLoginFingerprint", {{"username", ""}}, {{"username", ""}}, false},
      // Letter case folds beyond A-Z.
      {"credentialLoginFingerprint", {{"username", "ÅSA.ÖBERG"}}, {{"username", "åsa.öberg"}}, true},
      {"credentialLoginFingerprint", {{"username", "ΣΩΚΡΆΤΗΣ"}}, {{"username", "σωκράτης"}}, true},
      {"credentialLoginFingerprint", {{"username", "åsa"}}, {{"username", "asa"}}, false},
      {"supplierProfileFingerprint", {{"vendorName", "MÜLLER GMBH"}}, {{"vendorName", "Müller GmbH"}}, true},
      {"storeLocationFingerprint", {{"storeNumber", "ü-1"}, {"propertyAddress", "STRASSE 1"}},
       {{"storeNumber", "Ü-1"}, {"propertyAddress", "strasse 1"}}, true},
      {"bankAccountFingerprint", {{"accountNumber", "12-34.56"}, {"routingNumber", "021000021"}},
       {{"accountNumber", "123456"}, {"routingNumber", ""}}, true},
      {"bankAccountFingerprint", {{"accountNumber", "123456"}, {"routingNumber", "1"}},
       {{"accountNumber", "123456"}, {"routingNumber", "2"}}, false},
      {"bankAccountFingerprint", {{"accountNumber", "1-2-3"}}, {{"accountNumber", "123"}}, false},  // 3 digits
      {"invoiceFingerprint", {{"invoiceNumber", "INV-7"}, {"vendorName", "ACME"}},
       {{"invoiceNumber", "inv-7"}, {"vendorName", ""}}, true},
      {"invoiceFingerprint", {{"invoiceNumber", "INV-7"}, {"vendorName", "Acme"}},
       {{"invoiceNumber", "INV-7"}, {"vendorName", "Other"}}, false},
      {"healthInsuranceCardFingerprint", {{"insuranceMemberId", "M 1234"}}, {{"insuranceMemberId", "1234"}}, true},
      {"healthInsuranceCardFingerprint", {{"insuranceMemberId", "M123"}}, {{"insuranceMemberId", "123"}}, false},
      {"vehicleIdentityFingerprint", {{"vin", "1hgcm 82633a004352"}}, {{"vin", "1HGCM82633A004352"}}, true},
      {"vehicleIdentityFingerprint", {{"vin", "1HGCM82633A00435"}}, {{"vin", "1HGCM82633A00435"}}, false},  // 16
      {"vehicleIdentityFingerprint", {{"vin", "1HGCM82633A004352"}, {"licensePlate", "AB1"}},
       {{"vin", "1HGCM82633A004352"}, {"licensePlate", "ab1"}}, true},
      {"merchantAccountFingerprint", {{"merchantId", "M-5555"}, {"terminalId", "T1"}, {"provider", "A"}},
       {{"merchantId", "5555"}, {"terminalId", "t1"}, {"provider", "B"}}, true},
      {"merchantAccountFingerprint", {{"merchantId", "5555"}, {"terminalId", "T1"}},
       {{"merchantId", "5555"}, {"terminalId", "T2"}}, false},
      {"supplierProfileFingerprint", {{"vendorName", "Acme"}, {"taxRegistrationNumber", "DE 123"}},
       {{"vendorName", "ACME"}, {"taxRegistrationNumber", ""}}, true},
      {"supplierProfileFingerprint", {{"vendorName", "Acme"}, {"taxRegistrationNumber", "1"}},
       {{"vendorName", "Acme"}, {"taxRegistrationNumber", "2"}}, false},
      {"storeLocationFingerprint", {{"storeNumber", "s-12"}, {"propertyAddress", "Main St 1"}},
       {{"storeNumber", "S-12"}, {"propertyAddress", "main st 1"}}, true},
      {"storeLocationFingerprint", {{"storeNumber", "S-12"}, {"propertyAddress", "Main St 1"}},
       {{"storeNumber", "S-12"}, {"propertyAddress", "Main St 2"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rule(c.rule).matches(c.a, c.b), c.match) << c.rule << " " << c.a << " " << c.b;
    // Which record is being saved and which is already stored must not affect the outcome, so
    // every case runs in both orders.
    EXPECT_EQ(rule(c.rule).matches(c.b, c.a), c.match) << c.rule << " reversed";
  }
  EXPECT_EQ(rule("credentialLoginFingerprint").fingerprint({{"username", " Bob "}, {"url", "https://www.Mail.test/"}}),
            "bob|mail.test");
  EXPECT_EQ(rule("bankAccountFingerprint").fingerprint({{"accountNumber", "12-34"}, {"routingNumber", "0210 0002"}}),
            "1234|02100002");
  // Vehicle values are folded to upper case, unlike the lower case used for logins, and the space
  // inside the number is dropped.
  EXPECT_EQ(rule("vehicleIdentityFingerprint").fingerprint({{"vin", "1hgcm 82633a004352"}, {"licensePlate", "ab1"}}),
            "1HGCM82633A004352|AB1");
  // The merchant id is reduced to its digits, "M-5" to "5", while the terminal and the provider
  // are only lower-cased. The provider is part of this text although two different providers still
  // match in the table above.
  EXPECT_EQ(rule("merchantAccountFingerprint").fingerprint({{"merchantId", "M-5"}, {"terminalId", "T"}, {"provider", "P"}}),
            "5|t|p");
  EXPECT_EQ(rule("storeLocationFingerprint").fingerprint({{"storeNumber", "s-1"}, {"propertyAddress", "Main"}}),
            "S-1|main");
  // A missing address still leaves the separator, so the position of each part in the text stays
  // fixed.
  EXPECT_EQ(rule("credentialLoginFingerprint").fingerprint({{"username", "ÉMILE"}}), "émile|");
  // The store number goes to upper case, where "ß" becomes "SS", and the address goes to lower
  // case. One fingerprint can therefore mix both foldings.
  EXPECT_EQ(rule("storeLocationFingerprint").fingerprint({{"storeNumber", "straße"}, {"propertyAddress", "ÖSTRA"}}),
            "STRASSE|östra");
}

TEST(DuplicateTitles, NormalisedTitles) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Main   Bank ", "main bank"},
      {"\tMAIN\nbank\r", "main bank"},
      {"ÄRGER Konto", "ärger konto"},
      {"ΣΩΚΡΆΤΗΣ", "σωκράτης"},  // final sigma at a word end
      {"Åsa\u00A0\u2003Öberg", "åsa öberg"},
      {"\uFEFFİstanbul", "i̇stanbul"},
      {"", ""},
      {" \u00A0 ", ""},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(normalizeDuplicateTitle(title), want) << title;
}

// Adds a hint service to the shared environment, wired to the same stores, together with short
// helpers for login records.
struct DuplicateEnv : testing_support::ServiceEnv {
  DuplicateEnv() { templates.enableOfficialPack(vaultId, "obx-template-bank"); }
  bool featureOn = true;
  // The callbacks read the fixture's members at the time of each call, so a test can flip
  // featureOn or locked on the existing service. When locked is set the vault id is still returned
  // and only the key is null. Each reading of the clock moves now forward by one.
  DuplicateHintService hints{DuplicateHintContext{data.client, service, templates, bus, writer,
                                                  [this] { return std::optional<std::string>(vaultId); },
                                                  [this]() -> const keys::AesKey* { return locked ? nullptr : &key; },
                                                  [this] { return featureOn; }, [this] { return ++now; }}};

  std::string login(const std::string& title, const std::string& user, const std::string& url = "") {
    return service.createAssetItem("credential", title, {{"username", user}, {"password", "p"}, {"url", url}}).id;
  }
  // The three empty optionals describe a record that is still being created: no extra field types,
  // no record to exclude and no earlier update time.
  static DuplicateCheckInput loginInput(const std::string& title, const std::string& user, const std::string& url = "") {
    return {"credential", title, {{"username", user}, {"url", url}}, std::nullopt, std::nullopt, std::nullopt};
  }
  // Joins kind and title so that one comparison checks what was found, why and in which order.
  std::vector<std::string> kinds(const std::vector<DuplicateHint>& list) {
    std::vector<std::string> out;
    for (const auto& h : list) out.push_back(h.kind + " " + h.otherTitle);
    return out;
  }
};

TEST_F(DuplicateEnv, TitleHintsOnlyForLiveRecordsOfTitleCategories) {
  service.createAssetItem("bank", "My Checking", {{"accountNumber", "1"}});
  const auto trashed = service.createAssetItem("bank", "Savings", {{"accountNumber", "2"}});
  service.trashAssetItem(trashed.id);
  const auto archived = service.createAssetItem("bank", "Joint", {{"accountNumber", "3"}});
  service.archiveAssetItem(archived.id);
  service.createAssetItem("note", "Diary", {{"body", "x"}});
  // The payload is empty, so no identifying value can match and whatever comes back is a title
  // hint.
  auto bank = [](const std::string& title) {
    return DuplicateCheckInput{"bank", title, Json::object(), std::nullopt, std::nullopt, std::nullopt};
  };
  EXPECT_EQ(kinds(hints.findDuplicateHints(bank("  my  CHECKING "))), (std::vector<std::string>{"duplicate_title My Checking"}));
  EXPECT_TRUE(hints.findDuplicateHints(bank("savings")).empty());
  EXPECT_TRUE(hints.findDuplicateHints(bank("joint")).empty());
  // The stored note has the same title apart from letter case, yet yields nothing, because notes
  // are not among the categories compared by title.
  EXPECT_TRUE(hints.findDuplicateHints({"note", "diary", Json::object(), {}, {}, {}}).empty());
}

TEST_F(DuplicateEnv, LoginHintsAndTheCapOfFiveHints) {
  for (int i = 0; i < 7; ++i) login("Mail " + std::to_string(i), " BOB ", "http://www.mail.test:8080/");
  login("Other path", "bob", "https://mail.test/other");
  const auto found = hints.findDuplicateHints(loginInput("New mail", "bob", "mail.test"));
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0].otherTitle, "Mail 6");  // most recently updated first
  for (const auto& h : found) EXPECT_EQ(h.kind, "duplicate_credential_login");
  EXPECT_TRUE(hasNonTitleDuplicateHint(found));

  // Five title hints leave no room for a fingerprint scan.
  auto input = loginInput("Mail 0", "bob", "mail.test");
  // These four and the existing "Mail 0" make five equal titles, which is exactly the cap. Their
  // user names differ from "bob", so they could not count as login matches.
  for (int i = 0; i < 4; ++i) login("mail 0", "someone" + std::to_string(i));
  const auto titles = hints.findDuplicateHints(input);
  ASSERT_EQ(titles.size(), 5u);
  for (const auto& h : titles) EXPECT_EQ(h.kind, "duplicate_title");
  EXPECT_FALSE(hasNonTitleDuplicateHint(titles));
}

TEST_F(DuplicateEnv, EachFingerprintExaminesAtMost500Records) {
  const auto oldest = login("Oldest", "bob");
  // Written straight to the table to put the only matching record last when records are read
  // newest first.
  session().execute("UPDATE asset_items SET uat = 1 WHERE id = ?", {oldest});
  for (int i = 0; i < 499; ++i) login("Filler " + std::to_string(i), "user" + std::to_string(i));
  EXPECT_EQ(hints.findDuplicateHints(loginInput("x", "bob")).size(), 1u);  // 500 records: the oldest is the 500th
  // With 501 records the match falls just beyond the 500 examined, so it is no longer found.
  login("One more", "carol");
  EXPECT_TRUE(hints.findDuplicateHints(loginInput("x", "bob")).empty());
  // The edited record itself is skipped and not counted.
  auto edit = loginInput("x", "bob");
  edit.excludeItemId = getAssetItem(session(), oldest)->id;
  EXPECT_TRUE(hints.findDuplicateHints(edit).empty());
}

// The two states end differently: a feature that is off gives an empty list, while a locked vault
// throws. The feature is switched on again first, so that the exception can only come from the
// lock.
TEST_F(DuplicateEnv, FeatureOffOrLockedVault) {
  login("Mail", "bob");
  featureOn = false;
  EXPECT_TRUE(hints.findDuplicateHints(loginInput("Mail", "bob")).empty());
  featureOn = true;
  locked = true;
  EXPECT_THROW(hints.findDuplicateHints(loginInput("Mail", "bob")), Error);
}

TEST_F(DuplicateEnv, DismissalWhileCreatingLastsUntilTheOtherRecordChanges) {
  const auto other = login("Mail", "bob");
  const auto input = loginInput("Mail 2", "bob");
  auto shown = hints.findDuplicateHints(input);
  // The assertion ends the test on an empty list, where reading shown[0] would be out of range.
  ASSERT_EQ(shown.size(), 1u);
  const auto key = hints.dismissalKeyOf(shown[0]);
  EXPECT_EQ(hints.dismissDuplicateHints(shown, {key}, input), std::vector<std::string>{key});
  EXPECT_TRUE(hints.findDuplicateHints(input).empty());
  // The title stays the same, so it is the update itself that ends the dismissal, not a change in
  // the matched values.
  service.updateAssetItem(other, {.title = "Mail"});
  EXPECT_EQ(hints.findDuplicateHints(input).size(), 1u);
  // The hint list dates from before the update, and its key still fits because the key holds no
  // time. For the dismissal to work again, the stored time has to come from the record as it is
  // now, not from the old hint.
  hints.dismissDuplicateHints(shown, {key}, input);
  EXPECT_TRUE(hints.findDuplicateHints(input).empty());
  hints.clearDuplicateHintDismissals();
  EXPECT_EQ(hints.findDuplicateHints(input).size(), 1u);
}

TEST_F(DuplicateEnv, DismissalWhileEditingLastsWhileBothRecordsKeepTheirTimes) {
  login("Mail", "bob");
  const auto edited = login("Mail 2", "carol");
  auto input = loginInput("Mail 2", "bob");
  // The stored record has the same title as the input and would otherwise be a hint against
  // itself. With it excluded, only "Mail" is left, matching through the new user name "bob".
  input.excludeItemId = edited;
  // The value is arbitrary: what counts is whether a later check passes the same time as the one
  // given when dismissing.
  input.currentItemUpdatedAt = 1000;
  auto shown = hints.findDuplicateHints(input);
  ASSERT_EQ(shown.size(), 1u);
  hints.dismissDuplicateHints(shown, {hints.dismissalKeyOf(shown[0])}, input);
  EXPECT_TRUE(hints.findDuplicateHints(input).empty());
  input.currentItemUpdatedAt = 2000;  // the edited record changed since
  EXPECT_EQ(hints.findDuplicateHints(input).size(), 1u);
  // Having no time is not a wildcard: a dismissal stored with 1000 does not apply to an input
  // without one.
  input.currentItemUpdatedAt.reset();
  EXPECT_EQ(hints.findDuplicateHints(input).size(), 1u);
}

TEST_F(DuplicateEnv, UntickedHintsAndVanishedRecordsAreNotStored) {
  const auto other = login("Mail", "bob");
  const auto input = loginInput("Mail 2", "bob");
  auto shown = hints.findDuplicateHints(input);
  EXPECT_TRUE(hints.dismissDuplicateHints(shown, {}, input).empty());
  service.trashAssetItem(other);
  service.permanentDeleteAssetItem(other);
  // The key is ticked correctly and the hint is still in the list, so the service has to look the
  // other record up again before storing anything.
  EXPECT_TRUE(hints.dismissDuplicateHints(shown, {hints.dismissalKeyOf(shown[0])}, input).empty());
}

// The stored key names the pair without the account number: the database dump holds no run of its digits.
TEST_F(DuplicateEnv, DismissedBankHintLeavesNoAccountDigitsInTheDatabase) {
  const std::string account = "493817265";
  // The hyphen splits the digits into runs of four and five. A run of six in the dump would
  // therefore come from the joined form, which is what the fingerprint uses.
  service.createAssetItem("bank", "Checking", {{"accountNumber", "4938-17265"}, {"routingNumber", "021000021"}});
  const DuplicateCheckInput input{"bank", "Other bank",
                                  {{"accountNumber", account}, {"routingNumber", "021000021"}},
                                  std::nullopt, std::nullopt, std::nullopt};
  auto shown = hints.findDuplicateHints(input);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "duplicate_bank_account");
  const auto key = hints.dismissalKeyOf(shown[0]);
  // The 64 hexadecimal digits are the 32 bytes of an HMAC-SHA-256, between the kind and the other
  // record's id.
  EXPECT_TRUE(std::regex_match(key, std::regex("duplicate_bank_account:[0-9a-f]{64}:" + shown[0].otherAssetItemId)));
  ASSERT_EQ(hints.dismissDuplicateHints(shown, {key}, input).size(), 1u);
  EXPECT_TRUE(hints.findDuplicateHints(input).empty());

  // The command-line tool prints every table as SQL text, which lets one search cover the whole
  // database rather than a single column.
  const std::string command = "sqlite3 '" + data.dbFile(vaultId).string() + "' .dump";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dump;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) dump.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << "sqlite3 must be installed";
  // Proves that the dismissal really is in the dump; without it the searches below would also pass
  // on empty output.
  ASSERT_NE(dump.find("duplicate_hint_dismissals VALUES"), std::string::npos);
  // No run of six or more of the account's digits, in order, anywhere in the dump.
  for (std::size_t start = 0; start + 6 <= account.size(); ++start)
    EXPECT_EQ(dump.find(account.substr(start, 6)), std::string::npos) << account.substr(start, 6);
  EXPECT_EQ(dump.find("021000021"), std::string::npos);

  // Another vault key gives another key for the same pair.
  keys::AesKey otherKey{crypto::randomSecret(32)};
  EXPECT_NE(duplicateDismissalKey(otherKey, shown[0]), key);
}

}  // namespace
}  // namespace obx::core::assets
