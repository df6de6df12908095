/*
 * Exercises the tag name rules, the tag service and the tag filter SQL against a real vault
 * database. Each test that needs a vault builds its own TagsEnv, so nothing carries over from one
 * to the next. Outcomes are read from return values, error texts, the recorded event strings and
 * direct queries. The clock in TagsEnv stands still until a test moves env.now, which makes stored
 * times exact. The comparison with Node needs a node command that the shell can find.
 */
#include "core/tags/tag_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "core/data/row_readers.h"
#include "core/tags/tag_names.h"
#include "core/sync/sync_test_support.h"
#include "core/tags/tags_test_support.h"

namespace obx::core::tags {
namespace {

using testing_support::errorOf;
using testing_support::TagsEnv;

// Repeats whole units, not bytes: 64 times a two-byte letter gives 128 bytes but 64 letters. A
// count of zero or less gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Names that break two rules show which is checked first: 65 dots are both too long and made of
// refused characters, and the length error is expected.
TEST(TagNames, RulesInTheirOrder) {
  struct Case {
    std::string name;
    std::optional<std::string_view> key;
  };
  // The limit counts letters, not bytes: 64 letters pass at 128 bytes with two-byte letters and at
  // 256 bytes with four-byte ones, while 65 plain letters fail.
  const Case cases[] = {
      {"  ", "tags.error.empty"},
      {"\xE3\x80\x80\t", "tags.error.empty"},  // ideographic space and a tab
      {"Work", std::nullopt},
      {"  travel plans-2024_x ", std::nullopt},
      {"\xE6\x97\x85\xE8\xA1\x8C", std::nullopt},  // 旅行
      {repeat("\xC3\xA9", 64), std::nullopt},   // 64 two-byte letters
      {repeat("\xF0\x9D\x92\x9C", 64), std::nullopt},  // 64 letters outside the basic plane
      {repeat("a", 65), "tags.error.tooLong"},
      {repeat(".", 65), "tags.error.tooLong"},  // length before characters
      {"a.b", "tags.error.invalidChars"},
      {"fun \xF0\x9F\x98\x80", "tags.error.invalidChars"},  // emoji
      {"a\xFF", "tags.error.invalidChars"},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateTagName(c.name), c.key) << c.name;
  }
}

TEST(TagNames, NormalizedFormTrimsAndLowerCases) {
  // The trailing bytes are a no-break space, so trimming must reach beyond ASCII blanks. The space
  // inside the name stays.
  EXPECT_EQ(normalizeTagName("  Work Stuff \xC2\xA0"), "work stuff");
  EXPECT_EQ(normalizeTagName("\xC3\x9C" "BER"), "\xC3\xBC" "ber");  // ÜBER
  EXPECT_EQ(normalizeTagName("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91"), "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1");
}

// The page checks names with /^[\p{L}\p{N} _-]+$/u; both must agree on names of every script.
TEST(TagNames, CharacterRuleAgreesWithNode) {
  // Mixes names that should pass with doubtful ones: combining marks, a tab, symbols and a
  // zero-width space. No verdicts are written here, as Node supplies them.
  const std::vector<std::string> names = {
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9",
      "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80",  // combining marks
      "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1", "\xD9\xA3\xD9\xA4", "x\xC2\xB2", "\xE2\x85\xAB",
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", "a+b", "a/b", "tab\there", "\xF0\x9D\x92\x9C\xF0\x9D\x92\x9E",
      "e\xCC\x81", "under_score-dash", "a\xE2\x80\x8B" "b", "\xE2\x82\xAC" "5"};
  // Dumping each name as JSON quotes and escapes it, so the joined list can stand in the script as
  // an array literal.
  std::string list = "[";
  for (std::size_t i = 0; i < names.size(); ++i) list += (i ? "," : "") + nlohmann::json(names[i]).dump();
  list += "]";
  const std::string script = "const n=" + list +
                             ";console.log(JSON.stringify(n.map(s=>/^[\\p{L}\\p{N} _-]+$/u.test(s))))";
  // The script goes through a file, so its quotes and backslashes need no escaping for the shell.
  const std::string path = ::testing::TempDir() + "/tag_names_oracle.js";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    // Closing flushes the script to disk, which must happen before node is started on it.
    std::fclose(f);
  }
  // pclose as the deleter closes the pipe even when an ASSERT leaves the test early. popen starts
  // a shell, so a missing node appears as empty output, which the parse below rejects with an
  // exception.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("node " + path).c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe.get())) out += buf;
  const auto expected = nlohmann::json::parse(out);
  // Must hold before the loop, which indexes expected by the position in names.
  ASSERT_EQ(expected.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // validateTagName returns no key for a valid name, hence the negation to match the script's
    // true.
    EXPECT_EQ(!validateTagName(names[i]).has_value(), expected[i].get<bool>()) << names[i];
  }
}

TEST(TagService, NamesDifferingInCaseOrSpacesAreOneTag) {
  TagsEnv env;
  const VaultTag first = env.tags.ensureTagByName("  Work ", std::string("#3b82f6"));
  // Normalizes to "work" like the first call, so the stored tag comes back with its first spelling
  // and colour, and no second event is published.
  const VaultTag again = env.tags.ensureTagByName("WORK", std::string("#ef4444"));
  EXPECT_EQ(again, first);
  EXPECT_EQ(first.name, "Work");
  EXPECT_EQ(first.nameNormalized, "work");
  EXPECT_EQ(first.color, "#3b82f6");
  ASSERT_EQ(env.published.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(env.published[0].rfind("VaultTagCreated ", 0), 0u);
}

TEST(TagService, RefusalsCarryTheirTexts) {
  TagsEnv env;
  const struct {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { env.tags.ensureTagByName("", std::nullopt); }, "Tag name cannot be empty."},
      {[&] { env.tags.ensureTagByName(repeat("x", 65), std::nullopt); }, "Tag name is too long (max 64 characters)."},
      {[&] { env.tags.ensureTagByName("a.b", std::nullopt); },
       "Use only letters, numbers, spaces, hyphens, and underscores."},
      {[&] { env.tags.ensureTagByName("ok", std::string("red")); }, "Tag colour must be a colour such as #3b82f6."},
      {[&] { env.tags.renameTag("missing", "x", std::nullopt); }, "Tag not found."},
      {[&] { env.tags.assignEntityTags("folder", "x", {}); }, "Unknown record type for tags."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.call), c.text);
  // Every refused call must leave the vault without a tag.
  EXPECT_EQ(countVaultTags(env.session()), 0);
}

TEST(TagService, TheTwoHundredAndFirstTagIsRefused) {
  TagsEnv env;
  // "tag 0" to "tag 199" are 200 different names, which fills the vault exactly.
  for (int i = 0; i < 200; ++i) env.tags.ensureTagByName("tag " + std::to_string(i), std::nullopt);
  EXPECT_EQ(errorOf([&] { env.tags.ensureTagByName("one more", std::nullopt); }),
            "This vault already has the maximum number of tags (200).");
  EXPECT_EQ(countVaultTags(env.session()), 200);
  // "TAG 7" normalizes to "tag 7", which exists, so the call returns before the limit is looked
  // at.
  EXPECT_NO_THROW(env.tags.ensureTagByName("TAG 7", std::nullopt)) << "an existing name is no new tag";
}

TEST(TagService, TwentyTagsPerRecord) {
  TagsEnv env;
  env.addItem("item-1", "Bank");
  std::vector<std::string> ids;
  // One id more than a record may carry.
  for (int i = 0; i < 21; ++i) ids.push_back(env.tags.ensureTagByName("t" + std::to_string(i), std::nullopt).id);
  EXPECT_EQ(errorOf([&] { env.tags.assignEntityTags("asset_item", "item-1", ids); }),
            "This record already has the maximum number of tags (20).");
  // The limit is checked before anything is written, so the refused list leaves no partial
  // assignment.
  EXPECT_TRUE(env.tags.getEntityTagIds("asset_item", "item-1").empty());
  // Twenty copies collapse to one id before the limit is applied.
  const std::vector<std::string> twentyCopies(20, ids[0]);
  env.tags.assignEntityTags("asset_item", "item-1", twentyCopies);
  EXPECT_EQ(env.tags.getEntityTagIds("asset_item", "item-1"), std::vector<std::string>{ids[0]});
  // Leaves 20 ids, exactly at the limit. The list replaces the one tag already on the item, so the
  // result is 20 and not 21.
  ids.pop_back();
  env.tags.assignEntityTags("asset_item", "item-1", ids);
  EXPECT_EQ(env.tags.getEntityTagIds("asset_item", "item-1").size(), 20u);
  EXPECT_EQ(errorOf([&] { env.tags.assignEntityTags("asset_item", "item-1", {"no-such-tag"}); }), "Tag not found.");
  // Tags go only onto what the vault holds; taking them off needs nothing.
  EXPECT_EQ(errorOf([&] { env.tags.assignEntityTags("asset_item", "item-2", {ids[0]}); }), "Asset not found.");
  EXPECT_EQ(errorOf([&] { env.tags.assignEntityTags("inbox_message", "message-2", {ids[0]}); }), "Nothing to tag was found.");
  EXPECT_NO_THROW(env.tags.assignEntityTags("asset_item", "item-2", {}));
  EXPECT_TRUE(env.tags.getEntityTagIds("asset_item", "item-2").empty());
}

TEST(TagService, AssignmentsPublishTheDifferenceOnly) {
  TagsEnv env;
  const auto a = env.tags.ensureTagByName("a", std::nullopt).id;
  const auto b = env.tags.ensureTagByName("b", std::nullopt).id;
  const auto c = env.tags.ensureTagByName("c", std::nullopt).id;
  env.addContact("contact-1");
  // Drops the three creation events, so that the counts below cover assignments only.
  env.published.clear();
  env.tags.assignEntityTags("secure_contact", "contact-1", {a, b});
  EXPECT_EQ(env.published.size(), 2u);
  env.published.clear();
  env.tags.assignEntityTags("secure_contact", "contact-1", {b, a});
  EXPECT_TRUE(env.published.empty()) << "same set in another order";
  // From {a, b} to {b, c}: c is added, a is removed and b stays silent. The addition is published
  // first, which the indexes below depend on.
  env.tags.assignEntityTags("secure_contact", "contact-1", {b, c});
  ASSERT_EQ(env.published.size(), 2u);
  EXPECT_NE(env.published[0].find("VaultTagAssigned"), std::string::npos);
  EXPECT_NE(env.published[0].find(c), std::string::npos);
  EXPECT_NE(env.published[1].find("VaultTagUnassigned"), std::string::npos);
  EXPECT_NE(env.published[1].find(a), std::string::npos);
  env.published.clear();
  // Removes b and c without an event, unlike an assignment with an empty list, which publishes its
  // removals.
  env.tags.clearEntityTagsInVault("secure_contact", "contact-1");
  EXPECT_TRUE(env.published.empty());
  EXPECT_TRUE(env.tags.getEntityTagIds("secure_contact", "contact-1").empty());
}

// The search text of an item holds its tag names: the refresher rewrites it from the assignments.
TEST(TagService, RenameAndDeleteRewriteSearchTextInTheirTransaction) {
  TagsEnv env;
  env.addItem("item-1", "Bank");
  std::vector<std::string> refreshed;
  // Writes through the session it is handed, so its update belongs to the tag change's
  // transaction. With no tags left, group_concat yields NULL and so does the joined text; COALESCE
  // turns that into '' and the title alone remains.
  env.tags.setSearchTextRefresher([&](const data::VaultDbSession& tx, const std::string& id) {
    refreshed.push_back(id);
    tx.execute(
        "UPDATE asset_items SET stx = tit || COALESCE((SELECT ' ' || group_concat(t.name, ' ') FROM vault_tags t JOIN"
        " vault_tag_assignments a ON a.tag_id = t.id WHERE a.entity_type = 'asset_item' AND a.entity_id = ?1), '')"
        " WHERE id = ?1",
        {id});
  });
  // Reads the first row without a WHERE, which is enough while the vault holds a single item.
  auto stx = [&] { return data::rowString(env.session().query("SELECT stx FROM asset_items")[0], 0); };
  const auto work = env.tags.ensureTagByName("Work", std::nullopt);
  const auto other = env.tags.ensureTagByName("Other", std::nullopt);
  env.tags.assignEntityTags("asset_item", "item-1", {work.id});
  EXPECT_EQ(stx(), "Bank Work");

  // "  OTHER" trims and lower-cases to "other", the normalized name of a different tag.
  EXPECT_EQ(errorOf([&] { env.tags.renameTag(work.id, "  OTHER", std::nullopt); }),
            "A tag with this name already exists.");
  // The assignment above already called the refresher, so the list is emptied before the next
  // check.
  refreshed.clear();
  env.tags.renameTag(work.id, "Work", std::string("#22c55e"));
  EXPECT_TRUE(refreshed.empty()) << "only the colour changed";
  // Changes only the case: the lookup finds the tag itself, the search text is rewritten, and the
  // missing colour keeps the one set just before.
  const auto renamed = env.tags.renameTag(work.id, "WORK", std::nullopt);
  EXPECT_EQ(renamed.color, "#22c55e");
  EXPECT_EQ(stx(), "Bank WORK");
  EXPECT_NE(env.published.back().find("\"previousName\":\"Work\""), std::string::npos);

  env.tags.deleteTag(work.id);
  EXPECT_EQ(stx(), "Bank");
  EXPECT_EQ(env.published.back().rfind("VaultTagDeleted ", 0), 0u);
  EXPECT_TRUE(env.tags.getEntityTagIds("asset_item", "item-1").empty());
  EXPECT_EQ(env.tags.listVaultTagsForActiveVault(), std::vector<VaultTag>{*getVaultTagById(env.session(), other.id)});
}

TEST(TagService, AFailingRefreshLeavesTheTagAsItWas) {
  TagsEnv env;
  env.addItem("item-1", "Bank");
  const auto work = env.tags.ensureTagByName("Work", std::nullopt);
  env.tags.assignEntityTags("asset_item", "item-1", {work.id});
  // Set after the assignment, which would otherwise call the failing refresher itself.
  env.tags.setSearchTextRefresher([](const data::VaultDbSession&, const std::string&) { throw Error("refresh failed"); });
  EXPECT_EQ(errorOf([&] { env.tags.renameTag(work.id, "Job", std::nullopt); }), "refresh failed");
  EXPECT_EQ(errorOf([&] { env.tags.deleteTag(work.id); }), "refresh failed");
  // Both the name and the assignment survive, which shows that the refresher runs inside the same
  // transaction as the rename and the delete.
  EXPECT_EQ(getVaultTagById(env.session(), work.id)->name, "Work");
  EXPECT_EQ(listTagIdsForEntity(env.session(), "asset_item", "item-1"), std::vector<std::string>{work.id});
}

// What the next batch must carry of removed tags and assignments sits in the vault database, written
// by the change's own transaction and whatever the state of cloud sync.
TEST(TagService, RemovedTagsAndAssignmentsLeaveTombstonesWithTheirChange) {
  TagsEnv env;
  env.addItem("item-1", "Bank");
  env.addContact("contact-1");
  const auto work = env.tags.ensureTagByName("Work", std::nullopt);
  const auto home = env.tags.ensureTagByName("Home", std::nullopt);
  env.tags.assignEntityTags("asset_item", "item-1", {work.id, home.id});
  env.tags.assignEntityTags("secure_contact", "contact-1", {home.id});
  // Two tags created and two assignments made, with one scheduling for each commit.
  EXPECT_EQ(env.scheduled.size(), 4u);
  // Moving the clock before each removal gives every tombstone its own time, so the query below
  // can tell them apart.
  env.now += 10;
  env.tags.assignEntityTags("asset_item", "item-1", {home.id});
  env.now += 10;
  env.tags.clearEntityTagsInVault("secure_contact", "contact-1");
  env.now += 10;
  // Home is still on item-1, so deleting it reaches the refresher, which throws after the rows
  // were deleted.
  env.tags.setSearchTextRefresher([](const data::VaultDbSession&, const std::string&) { throw Error("refresh failed"); });
  EXPECT_EQ(errorOf([&] { env.tags.deleteTag(home.id); }), "refresh failed");  // nothing of it stays
  // An empty function switches the refresher off, so the next delete rewrites nothing.
  env.tags.setSearchTextRefresher({});
  env.tags.deleteTag(work.id);
  const std::string t10 = std::to_string(env.now - 20), t20 = std::to_string(env.now - 10),
                    t30 = std::to_string(env.now);
  // The join demands a matching replica row for every pending tombstone, and rowid order is the
  // order of writing. Deleting Work leaves a single tag row, because its assignment was already
  // removed at t10. The failed delete of Home appears nowhere.
  EXPECT_EQ(sync::testing_support::sqliteTool(
                env.data.dbFile(env.vaultId).string(),
                "SELECT p.kind, p.entity_id, p.deleted_at, e.max_deleted_at FROM sync_pending_tombstones p"
                " JOIN replica_entity_tombstones e ON e.entity_type = p.kind AND e.entity_id = p.entity_id"
                " ORDER BY p.rowid; SELECT changed_at, push_due FROM sync_change_record;"),
            "tag_assignment|" + work.id + ":asset_item:item-1|" + t10 + "|" + t10 + "\n" +
                "tag_assignment|" + home.id + ":secure_contact:contact-1|" + t20 + "|" + t20 + "\n" +
                "tag|" + work.id + "|" + t30 + "|" + t30 + "\n" + t30 + "|1\n");
  // Four from the setup, then the unassignment, the clearing and the successful delete make seven.
  // The rolled-back delete schedules nothing.
  EXPECT_EQ(env.scheduled, std::vector<std::string>(7, env.vaultId));
}

TEST(TagService, WritesNeedTheWriterRoleAndAnActiveVault) {
  TagsEnv env;
  env.writer.release(env.vaultId);
  EXPECT_EQ(errorOf([&] { env.tags.ensureTagByName("x", std::nullopt); }),
            "This vault is open for editing in another tab.");
  // Reads ask only for an active vault, so they still work after the role was released.
  EXPECT_NO_THROW(env.tags.listVaultTagsForActiveVault());
  env.vaultId.clear();
  env.context.activeVault = [] { return std::optional<std::string>(); };
  // A service keeps its own copy of the context, so changing env.context does not reach env.tags
  // and a new service is needed.
  TagService locked(env.context);
  EXPECT_EQ(errorOf([&] { locked.listVaultTagsForActiveVault(); }), "Vault is locked.");
}

TEST(TagFilterSql, AnyAndAllSelectTheRightRecords) {
  TagsEnv env;
  const auto a = env.tags.ensureTagByName("a", std::nullopt).id;
  const auto b = env.tags.ensureTagByName("b", std::nullopt).id;
  env.addContact("c1");
  env.addContact("c2");
  env.addMessage("c3");
  env.tags.assignEntityTags("secure_contact", "c1", {a});
  env.tags.assignEntityTags("secure_contact", "c2", {a, b});
  // c3 carries both tags but as an inbox message. The queries below ask for contacts, so it must
  // never be selected even though its id is in the list.
  env.tags.assignEntityTags("inbox_message", "c3", {a, b});
  auto select = [&](const std::vector<std::string>& ids, std::string_view match) {
    const auto filter = buildTagFilterSql("secure_contact", "x.id", ids, match);
    // No filter means there is nothing to restrict by, which is reported apart from a filter that
    // matches no record.
    if (!filter) return std::string("none");
    const auto rows = env.session().queryRows(
        "SELECT x.id FROM (SELECT 'c1' AS id UNION SELECT 'c2' UNION SELECT 'c3') x WHERE " + filter->sql +
            " ORDER BY x.id",
        filter->params);
    std::string out;
    for (const auto& r : rows) out += r[0].get<std::string>() + ";";
    return out;
  };
  EXPECT_EQ(select({a}, "any"), "c1;c2;");
  EXPECT_EQ(select({a, b}, "any"), "c1;c2;");
  EXPECT_EQ(select({a, b}, "all"), "c2;");
  // If the repeated and empty ids were counted, "all" would ask for four matches and c2 has only
  // two.
  EXPECT_EQ(select({a, b, b, ""}, "all"), "c2;") << "empty and repeated ids dropped";
  EXPECT_EQ(select({"", ""}, "all"), "none");
  // The column goes into the SQL text and cannot be a bound parameter, so anything that is not a
  // plain column name must throw.
  EXPECT_THROW(buildTagFilterSql("secure_contact", "id; DROP TABLE x", {a}), Error);
}

TEST(TagService, SuggestionsEnsureTheirTagAndRememberDismissals) {
  TagsEnv env;
  env.addItem("item-1", "Passport");
  EXPECT_FALSE(env.tags.shouldSuggestTag("item-1", "expiring-soon", false));
  // The first enabled call creates the tag named by the slug, which the lookup below then finds.
  EXPECT_TRUE(env.tags.shouldSuggestTag("item-1", "expiring-soon", true));
  const auto tag = getVaultTagByNormalizedName(env.session(), "expiring-soon");
  ASSERT_TRUE(tag);
  env.tags.assignEntityTags("asset_item", "item-1", {tag->id});
  EXPECT_FALSE(env.tags.shouldSuggestTag("item-1", "expiring-soon", true));
  // Dismissed before any tag of that name exists: the dismissal is stored by slug and does not
  // depend on a tag.
  env.tags.dismissTagSuggestion("item-1", "needs-review");
  EXPECT_FALSE(env.tags.shouldSuggestTag("item-1", "needs-review", true));
  env.tags.importTagSuggestionDismissals("possible-duplicate", {"item-1"});
  EXPECT_FALSE(env.tags.shouldSuggestTag("item-1", "possible-duplicate", true));
  EXPECT_EQ(errorOf([&] { env.tags.shouldSuggestTag("item-1", "bogus", true); }), "Unknown tag suggestion.");
}

}  // namespace
}  // namespace obx::core::tags
