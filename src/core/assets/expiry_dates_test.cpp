/*
 * Exercises date parsing, day counts, badges, reminder offsets, reminder jobs and the notification
 * id with fixed zones and fixed instants. Tests that work with local times hold a LocalZone first
 * and then build their instants with localDateTimeMs, so the expected values and the functions
 * under test see the same zone. The day-count test runs over days on which clocks change. The
 * notification id is compared with a second implementation run by Python through a shell, so that
 * test needs /usr/bin/python3.
 */
#include "core/assets/expiry_dates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace obx::core::assets {
namespace {

using Json = nlohmann::json;

// Switches the process's local zone for one test and puts the previous one back.
class LocalZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. The C library takes up the new zone at tzset.
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was unset is removed again instead of being set to empty text, because an
  // empty TZ is itself a setting and would not bring back the system's zone.
  ~LocalZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ExpiryDates, DateRule) {
  // 2000 is divisible by 400 and has a 29 February; 1900 is divisible by 100 but not by 400 and
  // has none. The full-width digits take several bytes each in UTF-8 and must not pass as ASCII
  // digits.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"2024-02-29", true},  {"2023-02-29", false}, {"2000-02-29", true},  {"1900-02-29", false},
      {"2026-13-01", false}, {"2026-00-10", false}, {"2026-04-31", false}, {"2026-04-30", true},
      {"2026-01-00", false}, {"2026-1-05", false},  {"2026-01-5", false},  {"2026-1-5", false},
      {"26-01-05", false},   {"2026/01/05", false}, {"2026-01-05 ", false}, {"２０２６-01-05", false},
      {"", false},           {"2026-12-31", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIsoCalendarDate(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(parseIsoCalendarDate("2024-02-29"), (CalendarDate{2024, 2, 29}));
  // Blank text passes here although the parser rejects "" above, so a true result does not promise
  // a date that can be parsed.
  EXPECT_TRUE(isValidExpiryDateText(""));
  EXPECT_TRUE(isValidExpiryDateText("   "));
  EXPECT_FALSE(isValidExpiryDateText("2023-02-29"));
}

// Days are counted between local midnights, so a day of 23 or 25 (or 23.5) hours still counts as one.
TEST(ExpiryDates, DaysUntilAcrossClockChanges) {
  // Each zone appears with both of its changes. New York has 23 hours on 8 March and 25 on 1
  // November; Lord Howe shifts by half an hour, giving 24.5 hours on 5 April and 23.5 on 4
  // October.
  const struct {
    const char* zone;
    CalendarDate changeDay;
  } zones[] = {
      {"America/New_York", {2026, 3, 8}},  {"America/New_York", {2026, 11, 1}},
      {"Europe/Berlin", {2026, 3, 29}},    {"Europe/Berlin", {2026, 10, 25}},
      {"Australia/Lord_Howe", {2026, 4, 5}}, {"Australia/Lord_Howe", {2026, 10, 4}},
  };
  for (const auto& z : zones) {
    LocalZone zone(z.zone);
    const std::string where = std::string(z.zone) + " " + formatIsoDate(z.changeDay);
    // Noon lies clear of the clock change, so the neighbouring dates are derived from an instant
    // that occurs exactly once.
    const CalendarDate before = localDateOf(localDateTimeMs(z.changeDay, 12), -1);
    const CalendarDate after = localDateOf(localDateTimeMs(z.changeDay, 12), 1);
    const auto lateBefore = localDateTimeMs(before, 23) + 59 * 60'000;
    const auto earlyOnDay = localDateTimeMs(z.changeDay, 0);
    const auto lateOnDay = localDateTimeMs(z.changeDay, 23) + 59 * 60'000;
    // At 23:59 on the day before, little more than one day remains until `after` begins, yet two
    // local midnights lie ahead, so the count is 2.
    EXPECT_EQ(daysUntilDate(formatIsoDate(after), lateBefore), 2) << where;
    EXPECT_EQ(daysUntilDate(formatIsoDate(z.changeDay), lateBefore), 1) << where;
    EXPECT_EQ(daysUntilDate(formatIsoDate(z.changeDay), lateOnDay), 0) << where;
    EXPECT_EQ(daysUntilDate(formatIsoDate(after), lateOnDay), 1) << where;
    EXPECT_EQ(daysUntilDate(formatIsoDate(before), earlyOnDay), -1) << where;
    // From 8 March to 7 April New York passes 719 hours, or 29.96 days, which must round to 30 and
    // not be cut to 29.
    EXPECT_EQ(daysUntilDate(formatIsoDate(localDateOf(earlyOnDay, 30)), earlyOnDay), 30) << where;
    // Adding 24 hours would fail here: 23:59 on 7 March in New York plus 24 hours is 00:59 on 9
    // March, which skips the change day.
    EXPECT_EQ(localDateOf(lateBefore, 1), z.changeDay) << where;

    // Badges on the change day itself.
    EXPECT_EQ(expiryBadgeState(formatIsoDate(z.changeDay), true, lateOnDay), ExpiryBadge::Soon) << where;
    EXPECT_EQ(expiryBadgeState(formatIsoDate(before), true, lateOnDay - 3'600'000), ExpiryBadge::Expired) << where;
    EXPECT_EQ(expiryBadgeState(formatIsoDate(localDateOf(earlyOnDay, 30)), true, earlyOnDay), ExpiryBadge::Soon)
        << where;
    // Day 30 is still inside the badge window and day 31 is the first one outside it.
    EXPECT_EQ(expiryBadgeState(formatIsoDate(localDateOf(earlyOnDay, 31)), true, earlyOnDay), ExpiryBadge::None)
        << where;
  }
  EXPECT_FALSE(daysUntilDate("2026-02-30", 0).has_value());
}

TEST(ExpiryDates, BadgesAndRelativeMessages) {
  LocalZone zone("Europe/Berlin");
  // At 14:00 the midnight that began 15 June is long past, yet a record expiring that day must
  // still read as today and not as expired.
  const auto now = localDateTimeMs({2026, 6, 15}, 14);
  EXPECT_EQ(expiryBadgeState("2026-06-15", true, now), ExpiryBadge::Soon);
  EXPECT_EQ(expiryBadgeState("2026-06-14", true, now), ExpiryBadge::Expired);
  EXPECT_EQ(expiryBadgeState("2026-06-14", false, now), ExpiryBadge::None);
  EXPECT_EQ(expiryBadgeState("2026-06-45", true, now), ExpiryBadge::None);
  EXPECT_EQ(relativeExpiryMessage("2026-06-15", now)->key, "expiry.relative.today");
  const auto yesterday = relativeExpiryMessage("2026-06-14", now);
  EXPECT_EQ(yesterday->key, "expiry.relative.expiredDaysAgo");
  EXPECT_EQ(yesterday->count, 1);
  EXPECT_EQ(relativeExpiryMessage("2026-06-18", now)->count, 3);
  EXPECT_FALSE(relativeExpiryMessage("soon", now));
}

TEST(ExpiryDates, ReminderOffsets) {
  // In the second list the text, 2.5, 0, 366 and -3 are dropped and the repeated 14 collapses,
  // leaving 365, 14 and 1. Of seven valid offsets the five largest stay, and 30.0 counts as a
  // whole number.
  const struct {
    Json stored;
    std::vector<int> normalised;
  } cases[] = {
      {Json::array({7, 30, 90}), {90, 30, 7}},
      {Json::array({14, "x", 2.5, 0, 366, -3, 14, 365, 1}), {365, 14, 1}},
      {Json::array({1, 2, 3, 4, 5, 6, 7}), {7, 6, 5, 4, 3}},
      {Json::array({30.0}), {30}},
      {Json::array(), {}},
      {Json("90"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeExpiryReminderOffsets(c.stored), c.normalised) << c.stored.dump();
  EXPECT_EQ(currentExpiryReminderOffsets(Json::object()), (std::vector<int>{90, 30, 7}));
  // Nothing usable is left of this value after normalising, so the defaults apply just as they do
  // for a missing key.
  EXPECT_EQ(currentExpiryReminderOffsets(Json{{"expiryReminderOffsetsDays", {"bad"}}}), (std::vector<int>{90, 30, 7}));
  EXPECT_EQ(currentExpiryReminderOffsets(Json{{"expiryReminderOffsetsDays", {5, 60}}}), (std::vector<int>{60, 5}));
  EXPECT_EQ(maxExpiryReminderOffsetDays({}), 90);
  EXPECT_EQ(maxExpiryReminderOffsetDays({14, 60}), 60);
}

TEST(ExpiryReminderJobs, JobRules) {
  LocalZone zone("America/New_York");
  const CalendarDate today{2026, 3, 1};
  const auto at1000 = localDateTimeMs(today, 10);
  const std::string in20 = formatIsoDate(localDateOf(at1000, 20));  // crosses the March clock change
  const std::vector<int> offsets{90, 30, 7};

  // The expiry is 21 March, so the 90 and 30 day reminders would fall on 21 December and 19
  // February, both past. The 7 day one falls on 14 March and remains.
  auto jobs = buildExpiryReminderJobs("v1", {{"item-1", "Passport", in20, std::string(" Passport "), true}}, offsets,
                                      at1000);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "v1:item-1:7");
  EXPECT_EQ(jobs[0].offsetDays, 7);
  EXPECT_EQ(jobs[0].fireAt, localDateTimeMs(localDateOf(at1000, 13), 9));
  EXPECT_EQ(jobs[0].title, "Passport");
  EXPECT_EQ(jobs[0].body, "Passport expires in 7 days");
  // Reads the hour back through the C library: the job was built in winter time but fires in
  // summer time, and must still show nine o'clock.
  std::time_t fire = static_cast<std::time_t>(jobs[0].fireAt / 1000);
  std::tm local{};
  localtime_r(&fire, &local);
  EXPECT_EQ(local.tm_hour, 9);
  EXPECT_EQ(local.tm_min, 0);

  // Seven days ahead: the 7-day job fires at 09:00 today, so it exists before then and not after.
  const std::string in7 = formatIsoDate(localDateOf(at1000, 7));
  const ExpiryScheduleForReminders week{"item-2", "Lease", in7, std::nullopt, true};
  EXPECT_TRUE(buildExpiryReminderJobs("v1", {week}, {7}, at1000).empty());
  EXPECT_EQ(buildExpiryReminderJobs("v1", {week}, {7}, localDateTimeMs(today, 8)).size(), 1u);

  auto off = week;
  off.remindersEnabled = false;
  EXPECT_TRUE(buildExpiryReminderJobs("v1", {off}, {7}, localDateTimeMs(today, 8)).empty());

  // The offsets go in ascending and the jobs come out largest first. A document type of spaces is
  // worded as "Document".
  const auto single = buildExpiryReminderJobs("v1", {{"item-3", "Card", in20, std::string("   "), true}}, {1, 19},
                                              at1000);
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single[0].body, "Document expires in 19 days");
  EXPECT_EQ(single[1].body, "Document expires in 1 day");
  EXPECT_EQ(reminderNotificationBody("", 2), "Document expires in 2 days");
}

std::uint32_t pythonFnv1a(const std::string& text) {
  const std::string script =
      "import sys\n"
      "s = bytes.fromhex(sys.argv[1]).decode('utf-8')\n"
      "h = 2166136261\n"
      "d = s.encode('utf-16-le')\n"
      "for i in range(0, len(d), 2):\n"
      "    h ^= d[i] | (d[i + 1] << 8)\n"
      "    h = (h * 16777619) & 0xFFFFFFFF\n"
      "print(h)\n";
  // Hex keeps quotes and non-ASCII bytes away from the shell and from Python's decoding of its
  // arguments.
  std::string hex;
  for (unsigned char c : text) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  // The script holds no shell metacharacters, so it passes inside double quotes as it is.
  const std::string command = "/usr/bin/python3 -c \"" + script + "\" '" + hex + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read ? static_cast<std::uint32_t>(std::stoul(line)) : 0;
}

TEST(ExpiryReminderJobs, NotificationIdMatchesReferenceHash) {
  // The last id tells UTF-16 units from bytes and code points: é is one unit but two UTF-8 bytes,
  // and the emoji is one code point but two units.
  const std::string ids[] = {
      "3f2c9a1e-0b6d-4c1a-9e55-2d7f0c8b1a42:8d1e4f60-7a2b-4c3d-8e9f-0a1b2c3d4e5f:90",
      "v:a:7",
      "",
      "vault-é:item-😀:1",
  };
  for (const auto& id : ids) EXPECT_EQ(reminderNotificationId(id), pythonFnv1a(id)) << id;
  EXPECT_EQ(reminderNotificationId(""), 2166136261u);
}

}  // namespace
}  // namespace obx::core::assets
