/*
 * Runs the schedule rows against a test database with a fixed clock and a listener that records
 * what it is told. One test follows a single record through its payload changes, so its steps
 * build on each other and must keep their order. The other covers the plain row operations, which
 * do not involve the listener.
 */
#include "core/templates/expiry_schedule_rows.h"

#include <gtest/gtest.h>

#include "core/data/data_test_support.h"

namespace obx::core::templates {
namespace {

using nlohmann::json;

constexpr const char* kExpiryVault = "vaulte";

class ExpiryScheduleTest : public ::testing::Test {
 protected:
  // Declared before the schedules, which keep a reference to its client and so must be destroyed
  // first.
  data::testing_support::DataEnv env;
  // The fixed time 42 is what the expected rows carry as updatedAt.
  ExpiryScheduleRows schedules{env.client, [] { return std::int64_t{42}; }};
  std::vector<std::string> told;
  ExpiryScheduleListener listener{
      [this](const std::string& vault, const std::string& item, const std::string& date) {
        told.push_back("updated " + vault + " " + item + " " + date);
      },
      [this](const std::string& vault, const std::string& item) { told.push_back("deleted " + vault + " " + item); }};
};

TEST_F(ExpiryScheduleTest, ThePayloadDecidesTheRowAndTheListenerHearsEachChange) {
  schedules.syncItemExpirySchedule(kExpiryVault, "i1", "document", {{"documentType", "Passport"}, {"expiryDate", "2030-01-31"}},
                                   listener);
  EXPECT_EQ(schedules.getExpirySchedule(kExpiryVault, "i1"),
            (ExpiryScheduleRow{"i1", "document", "2030-01-31", "Passport", true, 42}));
  schedules.setItemExpiryRemindersEnabled(kExpiryVault, "i1", false, listener);
  // The reminders flag survives a later payload change that does not name it.
  schedules.syncItemExpirySchedule(kExpiryVault, "i1", "document", {{"expiryDate", "2031-02-01"}}, listener);
  EXPECT_EQ(schedules.getExpirySchedule(kExpiryVault, "i1"),
            (ExpiryScheduleRow{"i1", "document", "2031-02-01", std::nullopt, false, 42}));
  // An empty date counts as no expiry and deletes the row.
  schedules.syncItemExpirySchedule(kExpiryVault, "i1", "document", {{"expiryDate", ""}}, listener);
  EXPECT_FALSE(schedules.getExpirySchedule(kExpiryVault, "i1"));
  // With the row gone, this call and the next must stay silent.
  schedules.removeItemExpirySchedule(kExpiryVault, "i1", listener);
  schedules.setItemExpiryRemindersEnabled(kExpiryVault, "i1", true, listener);
  // Six calls leave four messages: the flag change repeats the date 2030-01-31, and the last two
  // calls add nothing.
  EXPECT_EQ(told, (std::vector<std::string>{"updated vaulte i1 2030-01-31", "updated vaulte i1 2030-01-31",
                                            "updated vaulte i1 2031-02-01", "deleted vaulte i1"}));
}

TEST_F(ExpiryScheduleTest, RowsAreWrittenReadAndDeletedByItem) {
  // The rows leave out updatedAt, since the write sets it.
  schedules.upsertExpirySchedule(kExpiryVault, {"a", "insurance", "2027-03-04", std::nullopt, true});
  schedules.upsertExpirySchedule(kExpiryVault, {"b", "insurance", "2027-03-05", "Policy", false});
  EXPECT_EQ(schedules.getExpirySchedule(kExpiryVault, "b")->documentType, "Policy");
  EXPECT_TRUE(schedules.deleteExpirySchedule(kExpiryVault, "a"));
  // A second delete finds no row and returns false instead of failing; record b must survive both.
  EXPECT_FALSE(schedules.deleteExpirySchedule(kExpiryVault, "a"));
  EXPECT_FALSE(schedules.getExpirySchedule(kExpiryVault, "a"));
  EXPECT_TRUE(schedules.getExpirySchedule(kExpiryVault, "b"));
}

}  // namespace
}  // namespace obx::core::templates
