/*
 * Builds the support route's JSON body member by member from the page's request, adds the vault
 * facts, and turns the route's answer into a reference code or an error. The page's texts are read
 * through optionalText and requiredText, and each check refuses by throwing, so a body is returned
 * only when all of them passed. An answer that cannot be used becomes a failure with a fixed text.
 */
#include "core/support/bug_report.h"

#include <fmt/format.h>

#include "core/util/bounded_json.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::support {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw Error(std::string(kInvalidBugReport), message); }

// UTF-16 code units of well-formed UTF-8 (the bridge hands only parsed JSON texts here).
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (const unsigned char byte : text) {
    // Continuation bytes (10xxxxxx) add nothing. A lead byte of 0xF0 or above starts a four-byte
    // character, which UTF-16 writes as two units, so "x" counts 1 and an emoji 2.
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The first `count` characters (code points) of the text.
std::string prefix(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    // Only lead bytes are counted, and the loop stops at the lead byte of character count + 1, so
    // a character of several bytes is not cut. A shorter text is returned whole.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    if (seen++ == count) break;
  }
  return std::string(text.substr(0, end));
}

// A null member is treated as absent. An empty text is a value and is returned as one.
std::optional<std::string> optionalText(const Json& object, const char* key, std::size_t max) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) refuse(fmt::format("{} must be a text.", key));
  const std::string& text = it->get_ref<const std::string&>();
  if (utf16Length(text) > max) refuse(fmt::format("{} must be at most {} characters.", key, max));
  return text;
}

// Refuses only an absent or null member; "" and spaces pass.
std::string requiredText(const Json& object, const char* key, std::size_t max) {
  auto text = optionalText(object, key, max);
  if (!text) refuse(fmt::format("{} is required.", key));
  return *text;
}

std::string trimmed(std::string_view text) { return std::string(util::trimJsWhiteSpace(text)); }

}  // namespace

Json bugReportVaultFields(const BugReportVault& vault) {
  Json fields = Json::object();
  fields["vaultIdPrefix"] = prefix(vault.vaultId, 8);
  // The metadata's Key DID comes first and the signing keys' stands in for it. With both empty the
  // member is left out.
  const std::string& did = vault.metaKeyDid.empty() ? vault.signingKeyDid : vault.metaKeyDid;
  if (!did.empty()) fields["keyDidPrefix"] = prefix(did, 12);
  fields["sqliteSchemaVersion"] = kSqliteSchemaVersion;
  fields["syncEnabled"] = vault.syncEnabled;
  return fields;
}

Json buildBugReportBody(const Json& pageRequest, const std::optional<BugReportVault>& vault) {
  if (!pageRequest.is_object()) refuse("The report must be an object.");
  Json body = Json::object();
  // These first limits leave room for white space around the text: 1024 units for the summary and
  // 5024 for whatHappened. The real limits, 120 and 4000, are applied below to what trimming
  // leaves.
  body["summary"] = trimmed(requiredText(pageRequest, "summary", kEnvironmentTextMax));
  body["whatHappened"] = trimmed(requiredText(pageRequest, "whatHappened", kWhatHappenedMax + kEnvironmentTextMax));
  // Limits apply to the trimmed texts, as the form keeps them.
  if (utf16Length(body["summary"].get_ref<const std::string&>()) > kSummaryMax)
    refuse(fmt::format("summary must be at most {} characters.", kSummaryMax));
  if (utf16Length(body["whatHappened"].get_ref<const std::string&>()) > kWhatHappenedMax)
    refuse(fmt::format("whatHappened must be at most {} characters.", kWhatHappenedMax));
  const auto optionalTrimmed = [&](const char* key, std::size_t max) {
    const auto text = optionalText(pageRequest, key, max + kEnvironmentTextMax);
    if (!text) return;
    std::string value = trimmed(*text);
    // A text of white space only is left out of the body, the same as an absent one.
    if (value.empty()) return;
    if (utf16Length(value) > max) refuse(fmt::format("{} must be at most {} characters.", key, max));
    body[key] = std::move(value);
  };
  optionalTrimmed("expected", kExpectedMax);
  optionalTrimmed("contactEmail", kContactEmailMax);

  // Absent and null both mean yes; only an explicit false keeps the full Key DID out. The opt-out
  // does not reach keyDidPrefix, which the vault facts add below.
  bool includeKeyDid = true;
  if (const auto it = pageRequest.find("includeKeyDid"); it != pageRequest.end() && !it->is_null()) {
    if (!it->is_boolean()) refuse("includeKeyDid must be a boolean.");
    includeKeyDid = it->get<bool>();
  }
  if (includeKeyDid && vault && !vault->signingKeyDid.empty()) body["keyDid"] = vault->signingKeyDid;

  const auto kind = optionalText(pageRequest, "kind", kEnvironmentTextMax);
  // The comparison is exact, so "IDEA" becomes "problem". A kind that is not a text has already
  // been refused.
  body["kind"] = kind && *kind == "idea" ? "idea" : "problem";

  const auto envIt = pageRequest.find("environment");
  if (envIt == pageRequest.end() || !envIt->is_object()) refuse("environment must be an object.");
  const Json& pageEnv = *envIt;
  Json environment = Json::object();
  // Copying by this fixed list is what keeps other members of the page's environment out, such as
  // a vaultIdPrefix of its own. Absent or null gives "unknown", while an empty text stays empty.
  for (const char* key : {"appVersion", "gitRevision", "userAgent", "platform", "locale", "route"}) {
    environment[key] = optionalText(pageEnv, key, kEnvironmentTextMax).value_or("unknown");
  }
  bool online = true;
  if (const auto it = pageEnv.find("online"); it != pageEnv.end() && !it->is_null()) {
    if (!it->is_boolean()) refuse("online must be a boolean.");
    online = it->get<bool>();
  }
  environment["online"] = online;
  // Added last, so the engine's value would win over a page member of the same name.
  if (vault) environment.update(bugReportVaultFields(*vault));
  body["environment"] = std::move(environment);
  body["website"] = optionalText(pageRequest, "website", kEnvironmentTextMax).value_or("");
  return body;
}

Json BugReportAnswer::toJson() const {
  if (referenceCode) return Json{{"referenceCode", *referenceCode}};
  return Json{{"error", {{"message", error}, {"status", status}}}};
}

BugReportAnswer bugReportFailure(std::string message, unsigned status) {
  BugReportAnswer answer;
  answer.error = std::move(message);
  answer.status = status;
  return answer;
}

BugReportAnswer readBugReportAnswer(unsigned status, std::string_view body) {
  const util::JsonParse parsed = util::parseBoundedJson(body);
  const Json* value = parsed ? &parsed.value : nullptr;
  if (status >= 200 && status < 300) {
    if (value && value->is_object()) {
      const auto it = value->find("referenceCode");
      if (it != value->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        BugReportAnswer answer;
        answer.referenceCode = it->get<std::string>();
        answer.status = status;
        return answer;
      }
    }
    // A 2xx answer without a usable code is a failure that keeps its 2xx status. Callers must
    // therefore judge success by referenceCode, not by the status.
    return bugReportFailure(std::string(kSubmitFailedText), status);
  }
  if (value && value->is_object()) {
    const auto it = value->find("error");
    // Trimming serves only to detect a blank text; the message itself is passed on untrimmed.
    if (it != value->end() && it->is_string() && !util::trimJsWhiteSpace(it->get_ref<const std::string&>()).empty()) {
      return bugReportFailure(util::sanitizeUtf8(it->get_ref<const std::string&>()), status);
    }
  }
  return bugReportFailure(std::string(kSubmitFailedText), status);
}

}  // namespace obx::core::support
