// What the item editor checks before a write: the normalisations it applies to the form's payload,
// the blocking checks that fail and the soft warnings that apply. The checks are answered as sets;
// the editor owns the order in which it shows them (one blocking message or one warning per attempt).
#pragma once

#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <string>

namespace obx::core::templates {

struct ItemCheckReport {
  nlohmann::json payload;                       // the payload after the normalisations
  std::map<std::string, std::string> blocking;  // failing check id -> catalogue key of its message
  std::set<std::string> warnings;               // warning kinds that apply
};

// Blocking check ids: "bankIban", "bankSwiftBic", "cryptoMnemonic", "ipAddress", "port",
// "macAddress", "memberId", "vin". Warning kinds: "paymentCardLuhn", "financialFieldFormat",
// "medicalFieldFormat", "retailFieldFormat".
ItemCheckReport evaluateItemChecks(const std::string& category, const nlohmann::json& payload);

}  // namespace obx::core::templates
