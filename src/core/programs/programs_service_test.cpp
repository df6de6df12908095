// The issuer's service over a real vault database: fill rules, the one-active-pass rule, the status
// table, refusals that store nothing, and an upgrade that a refusal leaves undone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/contacts/service/contacts_test_support.h"
#include "core/programs/programs_service.h"

namespace obx::core::programs {
namespace {

using contacts::testing::OtherVault;

// The title field has no issuance block, while the other six each use a different fill kind:
// serial, contact, issuedAt, manualAtIssue, inheritFromSuperseded and constant. They also spread
// over three tiers, so one issued pass exercises all six rules and the tests can tell holder,
// verifier and issuer fields apart.
const nlohmann::json kGymTemplate = nlohmann::json::parse(R"({
  "slug": "gym-pass", "label": "Gym pass", "displayProfile": "membershipCard", "fields": [
    {"type": "title", "label": "Title"},
    {"type": "accountNumber", "label": "Member number", "issuance": {"tier": "holder", "fill": {"kind": "serial", "prefix": "MEM-", "width": 6}}},
    {"type": "cardholderName", "label": "Member name", "issuance": {"tier": "holder", "fill": {"kind": "contact", "field": "displayName"}}},
    {"type": "issueDate", "label": "Issued", "issuance": {"tier": "holder", "fill": {"kind": "issuedAt", "format": "isoDate"}}},
    {"type": "expiryDate", "label": "Expiry date", "issuance": {"tier": "holder", "fill": {"kind": "manualAtIssue", "required": true}}},
    {"type": "notes", "label": "Tier", "issuance": {"tier": "verify_slice", "fill": {"kind": "inheritFromSuperseded", "fieldTypeId": "notes"}}},
    {"type": "body", "label": "Points balance", "issuance": {"tier": "issuer_only", "fill": {"kind": "constant", "value": "0"}}}
  ]})");

// Runs fn and hands back the exception text, so a refusal can be compared word for word. A call
// that wrongly succeeds returns "no error", which then fails the comparison instead of passing
// unnoticed.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The service works on the database client, event bus and recorder owned by env, so tests can
// check results with plain SQL and recorded events. env is declared before service because members
// are built in declaration order and the service's initialiser reads it.
struct ProgramsServiceTest : ::testing::Test {
  contacts::testing::ContactsEnv env;
  // The clock is a lambda that reads env.now on each call, so a test moves time for the service by
  // assigning env.now.
  ProgramsService service{{env.data.client, env.bus, env.writer, env.syncRecorder, nullptr,
                           [](const std::string&, const std::string& slug) -> std::optional<nlohmann::json> {
                             // One slug is known; any other gives nullopt, which the "template
                             // gone" case relies on.
                             if (slug == "gym-pass") return kGymTemplate;
                             return std::nullopt;
                           },
                           [this] { return env.now; },
                           {},
                           {},
                           {}}};
  OtherVault bea;
  std::string beaId;
  Program gym;

  // The contact and program names carry outer spaces on purpose: the first-pass test expects "Bea"
  // in the filled name field. Events are cleared last, so a test sees just what it caused after
  // the set-up.
  void SetUp() override {
    beaId = env.service.acceptContactInvite(env.vaultId, env.vaultKey, bea.signedInvite(), " Bea ").id;
    gym = service.createProgram(env.vaultId, &env.own, {" Gym ", "membership", "gym-pass"});
    env.recorder.events.clear();
  }
  // Issues to Bea under the given program. The default expiry date has spaces around it, so a test
  // that reads back "2027-01-31" also proves that manual values are trimmed. Overrides are keyed
  // by field type, not by label.
  IssuerIssuanceSummary issue(const std::string& programId, std::map<std::string, std::string> overrides = {
                                                                 {"expiryDate", " 2027-01-31 "}}) {
    return service.createIssuance(env.vaultId, env.vaultKey, &env.own, {programId, beaId, std::move(overrides)});
  }
  // Counts passes, bindings and items in one row joined by bars, so "0|0|0" shows that none of the
  // three tables kept a trace of a refused call.
  std::string rows() {
    return env.sqlite(
        "SELECT (SELECT COUNT(*) FROM program_issuances), (SELECT COUNT(*) FROM asset_custody_bindings), "
        "(SELECT COUNT(*) FROM asset_items)");
  }
  std::string valueOf(const IssuerIssuanceSummary& s, const std::string& type) {
    for (const auto& f : s.fields) {
      if (f.fieldTypeId == type) return f.value;
    }
    return "<none>";
  }
};

// The width is a minimum, not a limit. The second field names neither prefix nor width and must
// still give six digits, which pins the defaults to no prefix and width 6.
TEST(IssuanceFill, SerialsArePaddedButNeverCut) {
  const std::map<std::string, std::string> none;
  const std::vector<IssuanceField> noFields;
  const nlohmann::json fields = nlohmann::json::parse(
      R"([{"type": "accountNumber", "label": "No", "issuance": {"tier": "holder", "fill": {"kind": "serial", "prefix": "MEM-", "width": 6}}},
          {"type": "username", "label": "U", "issuance": {"tier": "holder", "fill": {"kind": "serial"}}}])");
  // 999999 is the last serial that fits six digits and 1000000 is the first that does not; cutting
  // it would produce a number that an earlier pass may already have.
  const std::vector<std::tuple<std::int64_t, std::string, std::string>> cases = {
      {1, "MEM-000001", "000001"}, {999999, "MEM-999999", "999999"}, {1000000, "MEM-1000000", "1000000"}};
  for (const auto& [serial, withPrefix, plain] : cases) {
    // Everything but the serial is empty or zero, since serial rules take nothing from the
    // contact, the clock, the overrides or a superseded pass.
    const auto out = materializeIssuanceFields(fields, {none, "", "", 0, serial, noFields});
    EXPECT_EQ(out[0].value, withPrefix);
    EXPECT_EQ(out[1].value, plain);
  }
}

// The process is moved to a zone behind UTC, so code that used local time would give the 14th. The
// result is checked against a fixed date and then against what Node prints for the same instant.
TEST(IssuanceFill, IsoDateIsTheUtcDateAsNodeWritesIt) {
  // 23:30 on 14 March 2026 in Los Angeles (PDT) is already the 15th in UTC.
  const char* previous = std::getenv("TZ");
  // The text is copied before setenv, which may invalidate the pointer getenv returned. After
  // that, previous serves just to tell whether the variable was set.
  const std::string saved = previous ? previous : "";
  ::setenv("TZ", "America/Los_Angeles", 1);
  ::tzset();
  // tm counts years from 1900 and months from 0, so 2 is March.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 14;
  local.tm_hour = 23;
  local.tm_min = 30;
  // A negative value lets mktime work out daylight saving itself. PDT is UTC-7, so 23:30 on the
  // 14th becomes 06:30 on the 15th.
  local.tm_isdst = -1;
  // mktime reads the fields as local time in the zone just set and returns seconds, hence the
  // factor of 1000.
  const std::int64_t ms = static_cast<std::int64_t>(std::mktime(&local)) * 1000;
  const std::string date = isoDateUtc(ms);
  // The zone is put back before the first check, because a failing ASSERT leaves the test at once
  // and would carry Los Angeles time into later tests. A variable that was not set before is
  // removed, not set to an empty text.
  if (previous) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(date, "2026-03-15");

  // The command sets the zone for Node as well, as this process has already restored its own. The
  // first ten characters of toISOString are the UTC date.
  const std::string command = "TZ=America/Los_Angeles node -e 'process.stdout.write(new Date(" + std::to_string(ms) +
                              ").toISOString().slice(0, 10))'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[32] = {};
  // One byte less than the buffer is read, and the count that fread returns sets the length of the
  // compared text.
  const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  // pclose gives the exit status of the shell, so a machine without node fails here with the hint
  // and not at the comparison below.
  ASSERT_EQ(::pclose(pipe), 0) << "node is needed for this check";
  EXPECT_EQ(std::string(buffer, read), date);
  // One millisecond before the epoch belongs to the previous day. Division that truncates toward
  // zero would give day 0 and so 1970-01-01.
  EXPECT_EQ(isoDateUtc(-1), "1969-12-31");
}

// One pass is followed from the filled values to the stored rows, the events and the two read
// paths.
TEST_F(ProgramsServiceTest, AFirstPassFillsEveryRuleAndIsStoredInOneGo) {
  env.now = 1773556200000;  // 2026-03-15T06:30:00Z
  const auto pass = issue(gym.programId);
  // The external reference is the value of the serial field, and it is also expected as the item's
  // title further down.
  EXPECT_EQ(pass.externalRef, "MEM-000001");
  EXPECT_EQ(valueOf(pass, "accountNumber"), "MEM-000001");
  EXPECT_EQ(valueOf(pass, "cardholderName"), "Bea");
  // The date comes from env.now in UTC, whatever zone the machine is in.
  EXPECT_EQ(valueOf(pass, "issueDate"), "2026-03-15");
  EXPECT_EQ(valueOf(pass, "expiryDate"), "2027-01-31");
  // With no superseded pass there is nothing to inherit: the field is still issued, with an empty
  // value.
  EXPECT_EQ(valueOf(pass, "notes"), "");
  EXPECT_EQ(valueOf(pass, "body"), "0");
  // A template field without an issuance block does not become part of the pass.
  EXPECT_EQ(valueOf(pass, "title"), "<none>");
  // The category is the template slug, and both key wrap columns print as nothing for an item
  // issued here.
  EXPECT_EQ(env.sqlite("SELECT tit, cat, payload_cek_wrap_ciphertext, payload_cek_wrap_iv FROM asset_items"),
            "MEM-000001|gym-pass||\n");
  // The holder's key DID is compared inside SQL, so the expected row holds a 1 in place of a
  // generated value. Both times equal env.now.
  EXPECT_EQ(env.sqlite("SELECT status, holder_key_did = '" + bea.identity.keyDid +
                       "', display_profile_id, issued_at, last_updated_at FROM program_issuances"),
            "active|1|membershipCard|1773556200000|1773556200000\n");
  EXPECT_EQ(env.sqlite("SELECT custody_role, contact_id = '" + beaId + "' FROM asset_custody_bindings"),
            "issuer_registry|1\n");
  // The item is announced before the issuance that refers to it.
  EXPECT_EQ(env.eventTypes(), (std::vector<std::string>{"AssetItemCreated", "IssuanceCreated"}));
  // Reading back goes through the sealed payload, so equal fields show that sealing and opening
  // lose neither values, labels, tiers nor order.
  const auto listed = service.listIssuerIssuances(env.vaultId, env.vaultKey);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].fields, pass.fields);
  EXPECT_EQ(service.getIssuerIssuanceDetail(env.vaultId, env.vaultKey, pass.issuanceId)->assetItemId, pass.assetItemId);
}

// All refusals run in one test against the same vault, and the counts and events are checked once
// at the end, so a trace left by any of them shows up.
TEST_F(ProgramsServiceTest, RefusalsStoreNothing) {
  const auto archived = service.createProgram(env.vaultId, &env.own, {"Old", "points", "gym-pass"});
  service.archiveProgram(env.vaultId, archived.programId);
  const auto pending = env.service.createPendingContactWithInvite(env.vaultId, env.vaultKey, &env.own, "Cy", "https://v.test");
  // Creating and archiving the extra plan and inviting the pending contact may publish events of
  // their own; they are cleared so that the final empty check covers the refused calls alone.
  env.recorder.events.clear();
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  // The contact and key cases pass no expiry date although the template requires one. Their
  // expected messages therefore also fix the order: contact and signing keys are checked before
  // the manual fields. An override of spaces counts as no value.
  const std::vector<Case> cases = {
      {"required manual field", [&] { issue(gym.programId, {{"expiryDate", "  "}}); },
       "Manual field \"Expiry date\" is required."},
      {"archived plan", [&] { issue(archived.programId); }, "Program is archived; new issuances are not allowed."},
      {"no plan", [&] { issue("none"); }, "Program not found."},
      {"no contact", [&] { service.createIssuance(env.vaultId, env.vaultKey, &env.own, {gym.programId, "none", {}}); },
       "Contact not found."},
      {"pending contact", [&] { service.createIssuance(env.vaultId, env.vaultKey, &env.own, {gym.programId, pending.contact.id, {}}); },
       "Contact not found."},
      {"no signing keys", [&] { service.createIssuance(env.vaultId, env.vaultKey, nullptr, {gym.programId, beaId, {}}); },
       "Vault signing keys are not loaded. Unlock again and retry."},
      {"template gone", [&] { service.createProgram(env.vaultId, &env.own, {"X", "points", "nope"}); },
       "Category template not found."},
  };
  // The case name is printed on failure, as two of the cases share the same message.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.call), c.message) << c.name;
  EXPECT_EQ(rows(), "0|0|0\n");
  EXPECT_TRUE(env.recorder.events.empty());
}

// The rule allows one active pass for a program and contact at a time; passes in other states do
// not block a new one.
TEST_F(ProgramsServiceTest, ASecondActivePassWaitsUntilTheFirstLeavesActive) {
  // Every round issues a pass, is refused a second, then moves the first to the next status. If
  // that status still blocked, the issue call at the start of the next round, or the fifth one
  // after the loop, would throw.
  for (const std::string status : {"suspended", "expired", "redeemed", "superseded"}) {
    const auto first = issue(gym.programId);
    EXPECT_EQ(errorOf([&] { issue(gym.programId); }), "An active issuance already exists for this program and contact.")
        << status;
    service.setIssuanceStatus(env.vaultId, first.issuanceId, status);
  }
  // Four passes came from the loop, so this is serial 5. The four refused attempts used no number;
  // otherwise it would be 9.
  const auto fifth = issue(gym.programId);
  EXPECT_EQ(fifth.externalRef, "MEM-000005");  // every pass of the plan counts
}

// Covers a change to the same status, an allowed change, a forbidden one and an unknown pass, then
// checks the row that remains.
TEST_F(ProgramsServiceTest, StatusChangesFollowTheTableAndPublishWithThePreviousCounter) {
  const auto pass = issue(gym.programId);
  env.recorder.events.clear();
  // Setting the status a pass already has is accepted and still publishes an update.
  const auto same = service.setIssuanceStatus(env.vaultId, pass.issuanceId, "active");
  EXPECT_EQ(same.status, "active");
  ASSERT_EQ(env.eventTypes(), std::vector<std::string>{"IssuanceUpdated"});
  // The event carries the counter from before the change, so a listener can tell which state it
  // follows.
  EXPECT_EQ(env.recorder.events[0].payload["previousLastUpdatedAt"], pass.lastUpdatedAt);
  service.setIssuanceStatus(env.vaultId, pass.issuanceId, "redeemed");
  // A redeemed pass cannot be made active again.
  EXPECT_EQ(errorOf([&] { service.setIssuanceStatus(env.vaultId, pass.issuanceId, "active"); }),
            "Cannot transition issuance status from redeemed to active.");
  EXPECT_EQ(errorOf([&] { service.setIssuanceStatus(env.vaultId, "none", "active"); }), "Program issuance not found.");
  // The refused change left the status at redeemed, and the counter is still the one the pass was
  // issued with after both accepted changes.
  EXPECT_EQ(env.sqlite("SELECT status, last_updated_at FROM program_issuances"),
            "redeemed|" + std::to_string(pass.lastUpdatedAt) + "\n");
}

// An upgrade issues a new pass and supersedes the old one as a unit: if the new pass is refused,
// the old one must stay active.
TEST_F(ProgramsServiceTest, AnUpgradeMovesThePassAndARefusedOneLeavesTheOldPassActive) {
  auto gold = service.createProgram(env.vaultId, &env.own, {"Gym gold", "membership", "gym-pass"});
  const auto silver = issue(gym.programId);
  // The contact already holds an active gold pass: the upgrade is refused and nothing changes.
  const auto heldGold = issue(gold.programId);
  // The rule of one active pass applies to the target plan, where heldGold is already active.
  EXPECT_EQ(errorOf([&] {
              service.supersedeIssuance(env.vaultId, env.vaultKey, &env.own, silver.issuanceId,
                                        {gold.programId, beaId, {{"expiryDate", "2028-01-01"}}});
            }),
            "An active issuance already exists for this program and contact.");
  // The rowid breaks ties, since passes issued at the same clock value share created_at. Two
  // active rows mean that silver was not touched and no third pass was added.
  EXPECT_EQ(env.sqlite("SELECT status FROM program_issuances ORDER BY created_at, rowid"), "active\nactive\n");

  // Once the gold pass is gone, the upgrade carries the tier over and supersedes silver.
  service.setIssuanceStatus(env.vaultId, heldGold.issuanceId, "expired");
  env.recorder.events.clear();
  const auto upgraded = service.supersedeIssuance(env.vaultId, env.vaultKey, &env.own, silver.issuanceId,
                                                  {gold.programId, beaId, {{"expiryDate", "2028-01-01"}}});
  // The rows are silver, the expired gold and the new gold. The last column is 0 for the new pass
  // alone, because it is the one that links back to the pass it replaced.
  EXPECT_EQ(env.sqlite("SELECT status, supersedes_issuance_id IS NULL FROM program_issuances ORDER BY created_at, rowid"),
            "superseded|1\nexpired|1\nactive|0\n");
  // Two events announce the new item and pass; the update after them is for the superseded one.
  EXPECT_EQ(env.eventTypes(), (std::vector<std::string>{"AssetItemCreated", "IssuanceCreated", "IssuanceUpdated"}));
  // Serials count per plan: heldGold was the first under gold and this is the second, although
  // silver was issued as well.
  EXPECT_EQ(upgraded.externalRef, "MEM-000002");
  // A pass under its own plan can be replaced too: the active pass being superseded is exempt.
  const auto again = service.supersedeIssuance(env.vaultId, env.vaultKey, &env.own, upgraded.issuanceId,
                                               {gold.programId, beaId, {{"expiryDate", "2029-01-01"}}});
  EXPECT_EQ(again.status, "active");
  // upgraded was superseded by the call above, so it cannot be superseded again. The target here
  // is the gym plan, where Bea has no active pass left, so the refusal comes from the status table
  // and not from the rule of one active pass.
  EXPECT_EQ(errorOf([&] {
              service.supersedeIssuance(env.vaultId, env.vaultKey, &env.own, upgraded.issuanceId,
                                        {gym.programId, beaId, {{"expiryDate", "2029-01-01"}}});
            }),
            "Cannot transition issuance status from superseded to superseded.");
}

// The holder's side: rows as an accepted pass leaves them.
struct HolderWalletTest : ProgramsServiceTest {
  // A held pass of `kind`; its issuer changed it `ahead` ms after it arrived here.
  CustodyBinding hold(const std::string& id, const std::string& kind, std::optional<std::string> externalRef,
                      std::int64_t ahead = 0) {
    // Rows are written directly, without going through the service. All ids derive from the one
    // given: item-r1, binding-r1 and issuance r1 belong together.
    const auto s = env.session();
    // The payload is given a holder field and an issuer_only field, so a test can check that the
    // second does not reach the holder's entry.
    const auto sealed = sealBytesAtRest(env.vaultKey, encodeHolderTierPayloadBlob({{"accountNumber", "No", "holder", "A-7"},
                                                                                   {"body", "Points", "issuer_only", "9"}}));
    // All held passes share the program row 'plan'; OR IGNORE lets a test call hold more than
    // once. The row's kind stays 'points', and the kind under test is set on the issuance.
    s.execute("INSERT OR IGNORE INTO programs (program_id, display_name, program_kind, category_template_slug, "
              "issuer_key_did, created_at, updated_at) VALUES ('plan', 'Plan', 'points', 'custom', 'did:key:zI', 1, 1)");
    s.execute("INSERT INTO asset_items (id, cat, tit, enc, iv, uat, payload_cek_wrap_ciphertext, payload_cek_wrap_iv) "
              "VALUES (?, 'custom', 'T', ?, ?, 1, '', '')",
              {"item-" + id, sealed.ciphertext, sealed.iv});
    ProgramIssuance issuance;
    issuance.issuanceId = id;
    issuance.programId = "plan";
    issuance.programKind = kind;
    issuance.externalRef = externalRef;
    issuance.issuerKeyDid = "did:key:zI";
    // With ahead 0 both counters are 100 and the entry is fresh. With ahead 5 the issuer's counter
    // is 105 against a sync time of 100, which makes it stale.
    issuance.lastUpdatedAt = 100 + ahead;
    issuance.walletLastSyncedAt = 100;
    insertProgramIssuance(s, issuance, env.now);
    CustodyBinding binding;
    binding.id = "binding-" + id;
    binding.contactId = beaId;
    binding.assetItemId = "item-" + id;
    // The attestation id is the issuance id; this is the link by which a wallet entry finds its
    // pass.
    binding.attestationId = id;
    binding.issuerKeyDid = "did:key:zI";
    binding.custodyRole = "holder_wallet";
    return insertCustodyBinding(s, binding, env.now);
  }
};

// Three bindings are set up, of which two have an issuance, to check which entries are listed, how
// they are titled and when they are stale.
TEST_F(HolderWalletTest, EntriesTitlesAndTheStaleRule) {
  // Without an external reference the title falls back to the capitalised kind; the padded
  // reference of p1 is trimmed instead.
  hold("r1", "redemption", std::nullopt);
  hold("p1", "points", " P-1 ", 5);
  // The item row exists here and just the issuance does not, so the binding is left out for that
  // reason alone.
  env.sqlite("INSERT INTO asset_items (id, cat, tit, enc, iv, uat) VALUES ('item-gone', 'custom', 'G', 'x', 'y', 1);"
             "INSERT INTO asset_custody_bindings (id, asset_item_id, attestation_id, contact_id, issuer_key_did, "
             "custody_role, created_at, updated_at) VALUES ('b-gone', 'item-gone', 'no-such-issuance', '" + beaId +
             "', 'did:key:zI', 'holder_wallet', 9, 9)");
  const auto entries = service.listHolderWalletEntries(env.vaultId, env.vaultKey);
  ASSERT_EQ(entries.size(), 2u);  // the binding without its issuance is left out
  // Keyed by issuance id, so the checks do not depend on the order of the list.
  std::map<std::string, HolderWalletEntry> byId;
  for (const auto& e : entries) byId.emplace(e.issuanceId, e);
  EXPECT_EQ(byId.at("r1").toJson()["title"], "Redemption");
  EXPECT_EQ(byId.at("p1").toJson()["title"], "P-1");
  EXPECT_FALSE(byId.at("r1").stale);
  EXPECT_TRUE(byId.at("p1").stale);  // the issuer's clock ran ahead: stale at once
  // The label was stored as "No" but comes back as the field type, and the issuer_only points
  // field is gone.
  EXPECT_EQ(byId.at("r1").holderFields, (std::vector<IssuanceField>{{"accountNumber", "accountNumber", "holder", "A-7"}}));
  // The lookups for a single entry follow the same rule as the list and return nothing for the
  // binding without an issuance.
  EXPECT_FALSE(service.getHolderWalletEntryForItem(env.vaultId, env.vaultKey, "item-gone"));
  EXPECT_FALSE(service.getHolderWalletEntryForIssuance(env.vaultId, env.vaultKey, "no-such-issuance"));
}

// The alias and the private note belong to the holder, so the test checks what they may overwrite
// and that issuer annotations stay out of reach.
TEST_F(HolderWalletTest, AliasAndNoteRules) {
  const auto binding = hold("p1", "points", "P-1");
  // The trimmed alias is written in two places, the binding and the item's title, and both must
  // agree.
  service.setHolderDisplayAlias(env.vaultId, binding.id, "  Pool ");
  EXPECT_EQ(env.sqlite("SELECT holder_display_alias, (SELECT tit FROM asset_items WHERE id = 'item-p1') "
                       "FROM asset_custody_bindings"),
            "Pool|Pool\n");
  service.setHolderDisplayAlias(env.vaultId, binding.id, "   ");  // spaces clear the alias
  // Clearing stores NULL and not an empty text, and the item's title returns to the pass's
  // external reference.
  EXPECT_EQ(env.sqlite("SELECT holder_display_alias IS NULL, (SELECT tit FROM asset_items WHERE id = 'item-p1') "
                       "FROM asset_custody_bindings"),
            "1|P-1\n");

  // Counts annotations of all kinds, not just holder notes, which matters for the last check.
  const auto notes = [&] { return env.sqlite("SELECT COUNT(*) FROM asset_item_annotations"); };
  service.saveHolderComment(env.vaultId, env.vaultKey, "item-p1", "  ");
  EXPECT_EQ(notes(), "0\n");  // an empty note where there is none changes nothing
  service.saveHolderComment(env.vaultId, env.vaultKey, "item-p1", " locker 12 ");
  service.saveHolderComment(env.vaultId, env.vaultKey, "item-p1", "locker 14");  // replaces, never adds
  EXPECT_EQ(notes(), "1\n");
  // The note is read back through the entry, which shows that the second text replaced the first
  // in the row that was kept.
  EXPECT_EQ(service.getHolderWalletEntryForItem(env.vaultId, env.vaultKey, "item-p1")->comment->text, "locker 14");
  service.saveHolderComment(env.vaultId, env.vaultKey, "item-p1", "");
  EXPECT_EQ(notes(), "0\n");  // an empty note deletes the one there is

  // An issuer_internal annotation on the same item, to show that the holder's delete looks at the
  // kind and not just at the id.
  env.session().execute("INSERT INTO asset_item_annotations (id, asset_item_id, annotation_kind, encrypted_content, iv, "
                        "created_at, updated_at) VALUES ('redeem-note', 'item-p1', 'issuer_internal', 'c', 'i', 1, 1)");
  EXPECT_EQ(errorOf([&] { service.deleteHolderComment(env.vaultId, "redeem-note"); }), "Holder comment not found.");
  EXPECT_EQ(errorOf([&] { service.saveHolderComment(env.vaultId, env.vaultKey, "no-item", "x"); }),
            "Holder wallet item not found.");
  EXPECT_EQ(errorOf([&] { service.setHolderDisplayAlias(env.vaultId, "no-binding", "x"); }),
            "Holder wallet binding not found.");
  // The one row left is the issuer's annotation: it survived the refused delete, and the refused
  // save added nothing.
  EXPECT_EQ(notes(), "1\n");
}

}  // namespace
}  // namespace obx::core::programs
