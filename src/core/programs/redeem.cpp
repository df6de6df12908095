// Redeem and acknowledgement: the verifier's request and its re-sends, the issuer's apply (once per
// thread) with the points debit and the membership note, and the verifier's apply of the answer.
#include "core/programs/redeem.h"

#include <cctype>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/assets/asset_repository.h"
#include "core/codec/artifacts.h"
#include "core/codec/cbf_box.h"
#include "core/contacts/service/contact_store.h"
#include "core/events/emitters.h"
#include "core/keys/key_derivation.h"
#include "core/programs/program_values.h"
#include "core/programs/programs_service.h"
#include "core/programs/programs_support.h"

namespace obx::core::programs {

using support::refuse;

namespace {

// The range of a JavaScript Date: 100,000,000 days of 86,400,000 ms on either side of the epoch.
constexpr std::int64_t kJsMaxTimeMs = 8'640'000'000'000'000;
// Carried by the error that skipResend throws out of the re-send callback.
constexpr const char* kResendSkippedCode = "redeem_resend_skipped";

// Checks the pointer, the private signing key and the key DID together, so code after it can use
// all three. The result refers to the caller's object and must not outlive it.
const keys::VaultKeyDidKeys& redeemSigningKeys(const keys::VaultKeyDidKeys* keys) {
  if (keys == nullptr || !keys->signPrivateKey || keys->keyDid.empty()) refuse("signing_keys_missing", kSigningKeysNotLoaded);
  return *keys;
}

// The cast matters: passing a negative char to tolower is undefined, and bytes above 127 are
// negative where char is signed.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches anywhere in the text and in any case, so "Points balance" counts.
bool mentionsBalance(std::string_view text) { return lowered(text).find("balance") != std::string::npos; }

// Days since 1970-01-01 to year, month and day (proleptic Gregorian).
void civilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  // Moves day 0 to 1 March of year 0. Years then start in March and the leap day falls at the very
  // end, so month lengths follow one formula. For 1970-01-01 the input 0 becomes 719468.
  days += 719468;
  // An era is 400 years, or 146097 days. C++ division truncates toward zero, so negative days are
  // shifted first to round down: -1 gives era -1, not 0. For 719468 the era is 4.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  // The day within the era, from 0 to 146096; 135080 in the example.
  const std::int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365, giving a year from 0 to 399. In the example
  // (135080 - 92 + 3 - 0) / 365 is 369, so the March-based year is 1969.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  year = yoe + era * 400;
  // The day within that year, with 0 for 1 March; 306 in the example.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on have 153 days, which gives a month index with 0 for March and 11 for
  // February. 306 gives index 10 and day 1, which is 1 January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year but belong to the next calendar year, so 1969
  // becomes 1970.
  if (month <= 2) ++year;
}

// An absent key and a value of another type both give nullopt, so a damaged stored reference loses
// the term instead of throwing.
std::optional<std::string> refText(const nlohmann::json& ref, const char* key) {
  const auto it = ref.find(key);
  if (it == ref.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A number stored with a fraction part, such as 5.0, is not an integer for the JSON library and
// gives nullopt.
std::optional<std::int64_t> refInteger(const nlohmann::json& ref, const char* key) {
  const auto it = ref.find(key);
  if (it == ref.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Being noreturn, it also ends the callback at the call, so the lines after each check may
// dereference the value that was tested.
[[noreturn]] void skipResend() { throw Error(kResendSkippedCode, "Program redeem cannot be re-sent now."); }

}  // namespace

// An unknown code gives nullopt, which lets applyProgramRedeemAck refuse the message before it
// writes anything.
std::optional<std::string> redeemAckStatusName(std::uint8_t code) {
  switch (code) {
    case kAckRedeemed: return "redeemed";
    case kAckAlreadyRedeemed: return "already_redeemed";
    case kAckRejected: return "rejected";
    default: return std::nullopt;
  }
}

// Gives nullopt for a code outside the four known reasons.
std::optional<std::string> redeemRejectionReasonName(std::uint8_t code) {
  switch (code) {
    case kReasonDelegationInvalid: return "delegation_invalid";
    case kReasonIssuanceNotActive: return "issuance_not_active";
    case kReasonInsufficientBalance: return "insufficient_balance";
    case kReasonUnknown: return "unknown";
    default: return std::nullopt;
  }
}

// ---- the points balance rule ------------------------------------------------------------------

int findPointsBalanceField(const std::vector<IssuanceField>& fields) {
  // Candidates are restricted to issuer_only fields. They are searched by type, then by label, and
  // a sole candidate is taken even when neither mentions a balance; -1 means no field was found. A
  // field of type "body" labelled "Points balance" is found in the second round.
  std::vector<int> issuerOnly;
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    if (fields[i].tier == "issuer_only") issuerOnly.push_back(i);
  }
  // All types are tried before any label, so a later field whose type mentions a balance wins over
  // an earlier one that mentions it just in the label.
  for (int i : issuerOnly) {
    if (mentionsBalance(fields[i].fieldTypeId)) return i;
  }
  for (int i : issuerOnly) {
    if (mentionsBalance(fields[i].label)) return i;
  }
  // With two or more unnamed candidates there is no telling which holds the points, so none is
  // chosen.
  return issuerOnly.size() == 1 ? issuerOnly[0] : -1;
}

// Reads leading digits and ignores what follows: " 12 pts" gives 12. No balance field, no digits,
// or a number beyond 64 bits all count as 0.
std::int64_t readPointsBalance(const std::vector<IssuanceField>& fields) {
  const int index = findPointsBalanceField(fields);
  if (index < 0) return 0;
  const std::string text = support::trimText(fields[index].value);
  std::size_t at = 0;
  bool negative = false;
  // Takes at most one sign and steps past it, so "--5" has no digits at its second character and
  // gives 0.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::int64_t value = 0;
  bool digits = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const int digit = text[at] - '0';
    // Tested before multiplying, because signed overflow is undefined. The largest value ends in
    // 7: with 922337203685477580 read so far, a 7 is accepted and an 8 returns 0.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
    digits = true;
  }
  // Covers an empty text, a lone sign and text that starts with a letter.
  if (!digits) return 0;
  return negative ? -value : value;
}

// Works on its own copy and returns it. Where reading treats an absent balance field as 0, writing
// refuses, so a debit of 0 on a pass without such a field throws here.
std::vector<IssuanceField> writePointsBalance(std::vector<IssuanceField> fields, std::int64_t balance) {
  const int index = findPointsBalanceField(fields);
  if (index < 0) refuse(kRedeemRefusedCode, "Issuer points balance field not found.");
  fields[index].value = std::to_string(balance);
  return fields;
}

// Kinds other than points pass through unchanged, with any debit ignored. For points, a balance of
// 100 and a debit of 30 gives "70", and a debit of -20 acts as a credit and gives "120". The
// insufficient flag lets the caller answer with a rejection instead of an exception.
PointsDebitResult applyPointsDebit(std::string_view programKind, std::vector<IssuanceField> fields,
                                   std::optional<std::int64_t> pointsDebit) {
  PointsDebitResult out;
  if (programKind != "points") {
    out.fields = std::move(fields);
    return out;
  }
  // An absent debit is an error in the request and throws; it is not reported as an insufficient
  // balance.
  if (!pointsDebit) refuse(kRedeemRefusedCode, "Points redemption requires pointsDebit.");
  const std::int64_t balance = readPointsBalance(fields);
  // A debit the balance cannot cover, or a credit beyond 64 bits, leaves the fields as they are.
  if (*pointsDebit > balance || (*pointsDebit < 0 && balance > std::numeric_limits<std::int64_t>::max() + *pointsDebit)) {
    // The credit test adds the negative debit to the maximum instead of subtracting it from the
    // balance, so the test itself cannot overflow. Once past it, balance minus debit fits in 64
    // bits.
    out.insufficient = true;
    out.fields = std::move(fields);
    return out;
  }
  out.fields = writePointsBalance(std::move(fields), balance - *pointsDebit);
  return out;
}

// Gives the text that JavaScript's toISOString gives for the same instant, and refuses a time
// outside the range of Date. -1 gives 1969-12-31T23:59:59.999Z.
std::string javascriptIsoTime(std::int64_t ms) {
  if (ms > kJsMaxTimeMs || ms < -kJsMaxTimeMs) refuse("invalid_time", "Invalid time value.");
  const std::int64_t dayMs = 86'400'000;
  std::int64_t days = ms / dayMs;
  std::int64_t rest = ms % dayMs;
  // Division truncates toward zero, so a time before the epoch leaves a negative rest. For -1,
  // days goes from 0 to -1 and rest becomes 86399999, the last millisecond of the day before.
  if (rest < 0) {
    rest += dayMs;
    --days;
  }
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  civilFromDays(days, year, month, day);
  char yearText[16];
  // Years 0 to 9999 take four digits. Others take a sign and six digits, as in +010000 and
  // -000001.
  if (year >= 0 && year <= 9999) {
    std::snprintf(yearText, sizeof yearText, "%04lld", static_cast<long long>(year));
  } else {
    // The year is made positive for printing since the sign is written separately.
    std::snprintf(yearText, sizeof yearText, "%c%06lld", year < 0 ? '-' : '+',
                  static_cast<long long>(year < 0 ? -year : year));
  }
  char out[64];
  // rest is below one day, so the hours stay at 23 or less without a modulo; minutes and seconds
  // need one.
  std::snprintf(out, sizeof out, "%s-%02d-%02dT%02lld:%02lld:%02lld.%03lldZ", yearText, month, day,
                static_cast<long long>(rest / 3'600'000), static_cast<long long>(rest / 60'000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return out;
}

// Throws for a time outside the JavaScript range. applyProgramRedeem builds the note before its
// transaction, so such a time stops the redeem before anything is written.
std::string membershipRedeemNote(std::string_view holderKeyDid, std::int64_t redeemAt) {
  return "Redeemed for holder " + std::string(holderKeyDid) + " at " + javascriptIsoTime(redeemAt);
}

// Keeps the terms of the redeem beside the thread id, so that retryPendingProgramRedeems can send
// them again. An absent term leaves its key out instead of storing null, and refText and
// refInteger read that back as nullopt.
nlohmann::json programRedeemTransportRefWithTerms(std::string_view threadId, std::int64_t now,
                                                  const std::optional<std::string>& redeemRef,
                                                  const std::optional<std::int64_t>& pointsDebit) {
  nlohmann::json ref = sharing::programRedeemTransportRef(threadId, now);
  if (redeemRef) ref["redeemRef"] = *redeemRef;
  if (pointsDebit) ref["pointsDebit"] = *pointsDebit;
  return ref;
}

// ---- the verifier's request -------------------------------------------------------------------

RedeemSend ProgramsService::requestProgramRedeem(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                 const keys::VaultKeyDidKeys* signingKeys,
                                                 const RedeemRequestInput& input, const std::string& origin) {
  // Checks the verifier's own copy, seals the request and prepares the outbox entry. The message
  // is returned and not sent from here, and the entry is stored when the caller passes the result
  // to recordRedeemSent.
  deps_.writer.assertWritable(vaultId);
  const auto& keys = redeemSigningKeys(signingKeys);
  const auto s = session(vaultId);
  const auto issuance = getProgramIssuanceById(s, input.issuanceId);
  if (!issuance) refuse(kIssuanceNotFoundCode, "Program issuance slice not found.");
  if (issuance->status != "active") refuse(kRedeemRefusedCode, "Only active programs can be redeemed.");
  // Checked before sealing, because the issuer's applyPointsDebit throws on a points redeem
  // without a debit and no answer would come back.
  if (issuance->programKind == "points" && !input.pointsDebit) {
    refuse(kRedeemRefusedCode, "Points redemption requires a debit amount.");
  }
  // Looks up the delegation given to this vault's own key for the program of the pass. It has to
  // be active now and include the redeem scope; the issuer repeats these checks on its own
  // records.
  const auto delegation = getLatestVerifierDelegation(s, issuance->programId, keys.keyDid);
  if (!delegation || !isDelegationActive(delegation->validUntil, delegation->revokedAt, now()) ||
      !support::hasScope(delegation->scopes, "redeem")) {
    refuse(kRedeemRefusedCode, "Active redeem delegation required.");
  }
  // Supplies the item id for the outbox entry. A re-send later walks back from that item through
  // its binding to the issuance.
  const auto binding = getCustodyBindingByAttestation(s, issuance->issuanceId, kRoleVerifierSlice);
  if (!binding) refuse(kIssuanceNotFoundCode, "Verifier program slice binding not found.");
  // The message is sealed to a contact, so the issuer's DID from the pass must resolve to one.
  const auto issuer = contacts::getSecureContactByPrimaryDid(s, issuance->issuerKeyDid);
  if (!issuer) refuse(kRedeemRefusedCode, "Add the issuer as a secure contact before redeeming.");

  // One id serves the artifact, the message, its metadata and the outbox entry. The issuer uses it
  // with the verifier's DID to recognise a re-send, and the answer finds the entry by it.
  const std::string threadId = newId();
  // Read once, so the redeem time in the artifact and in the transport reference agree.
  const std::int64_t at = now();
  codec::ProgramRedeemArtifact artifact;
  artifact.threadId = threadId;
  artifact.issuanceId = issuance->issuanceId;
  artifact.verifierKeyDid = keys.keyDid;
  artifact.holderKeyDid = input.holderKeyDid;
  artifact.redeemAt = static_cast<std::uint64_t>(at);
  artifact.redeemRef = input.redeemRef;
  artifact.pointsDebit = input.pointsDebit;
  artifact.delegationId = delegation->id;
  RedeemSend send;
  // The three ids beside the sealed artifact must equal the ones inside it, since the issuer
  // refuses the message if they differ.
  send.message = sealProgramMessage(
      s, vaultKey, keys, issuer->id, codec::kBoxPayloadProgramRedeem, codec::encodeProgramRedeemArtifact(artifact),
      threadId, kRedeemType, issuance->externalRef.value_or(""), kRedeemSummary,
      {{"threadId", threadId}, {"issuanceId", issuance->issuanceId}, {"delegationId", delegation->id}}, origin);
  // An external reference that is set but empty counts as absent, and the kind is shown instead.
  const std::string hint = issuance->externalRef && !issuance->externalRef->empty() ? *issuance->externalRef
                                                                                    : issuance->programKind;
  auto& entry = send.entry;
  entry.id = threadId;
  entry.mode = std::string(sharing::kOutboxModeV2v);
  entry.itemId = binding->assetItemId;
  entry.recipientHint = hint;
  entry.assetTitleSnapshot = hint;
  entry.transportRefJson = programRedeemTransportRefWithTerms(threadId, at, input.redeemRef, input.pointsDebit).dump();
  // Marks the entry as waiting; applyProgramRedeemAck prefers an entry in this state.
  entry.disposition = "pending_ack";
  entry.threadId = threadId;
  // An acknowledgement settles this entry only if its sender has this DID.
  entry.recipientDid = issuance->issuerKeyDid;
  return send;
}

// Stores the entry that requestProgramRedeem prepared. The row and its sync record share one
// transaction, so neither exists without the other.
sharing::ShareOutboxEntry ProgramsService::recordRedeemSent(const std::string& vaultId, const RedeemSend& send) {
  const auto s = session(vaultId);
  const std::int64_t at = now();
  sharing::ShareOutboxEntry stored;
  s.withTransaction([&] {
    stored = sharing::insertShareOutboxEntry(s, send.entry, at);
    deps_.sync.recordChange(s, vaultId);
  });
  // The event gets a shortened transport reference with just the thread id and a flag, so the
  // redeem reference and the points debit stay out of it. The stored row keeps them for a re-send.
  nlohmann::json shown = stored.toJson();
  shown["transportRefJson"] = nlohmann::json{{"threadId", stored.threadId.value_or(stored.id)}, {"programRedeem", true}}.dump();
  // Published after the commit, so listeners do not hear of a row that was rolled back.
  events::emitShareOutboxEntryCreated(deps_.bus, vaultId, shown);
  return stored;
}

// ---- the issuer's apply -----------------------------------------------------------------------

void ProgramsService::applyProgramRedeem(const std::string& vaultId, const keys::AesKey& vaultKey,
                                         const keys::VaultKeyDidKeys* signingKeys,
                                         const std::optional<std::string>& senderDid, const nlohmann::json& envelope) {
  // Failures take two forms. A message that cannot be attributed or matched throws and leaves no
  // thread record. A well-formed request that is denied goes through answerWithoutChange, which
  // records the outcome so that a re-send gets the same one.
  deps_.writer.assertWritable(vaultId);
  const RedeemEnvelope env = readRedeemEnvelope(envelope, senderDid);
  const auto s = session(vaultId);
  // The binding in the issuer registry role shows that this vault issued the pass; a copy held in
  // another role is not enough.
  const auto binding = getCustodyBindingByAttestation(s, env.issuanceId, kRoleIssuerRegistry);
  if (!binding) refuse(kIssuanceNotFoundCode, "Issuer registry binding not found.");
  assertIssuerRole(binding->custodyRole);
  const auto issuance = getProgramIssuanceById(s, env.issuanceId);
  if (!issuance) refuse(kIssuanceNotFoundCode, "Program issuance not found.");
  const Bytes bytes = openSignedProgramMessage(s, vaultKey, env.senderKeyDid, env.ciphertext,
                                               codec::kBoxPayloadProgramRedeem,
                                               "Could not decrypt program redeem message. Wrong keys or corrupted data.",
                                               kRedeemWrapperTexts, "Program redeem signature verification failed.");
  codec::ProgramRedeemArtifact artifact;
  // Decoder errors are raised again under one code, so callers see an undecodable artifact as an
  // invalid message.
  try {
    artifact = codec::decodeProgramRedeemArtifact(bytes);
  } catch (const Error& e) {
    refuse(kProgramMessageInvalidCode, e.what());
  }
  // The envelope's ids chose the rows looked up above, so the opened artifact has to name the same
  // thread and pass.
  if (artifact.threadId != env.threadId || artifact.issuanceId != env.issuanceId) {
    refuse(kProgramMessageInvalidCode, "Program redeem artifact does not match envelope metadata.");
  }
  // Ties the verifier named inside the artifact to the sender whose signature was checked.
  if (artifact.verifierKeyDid != env.senderKeyDid) {
    refuse(kProgramSenderMismatchCode, "Program redeem verifier Key DID does not match sender.");
  }
  if (artifact.delegationId != env.delegationId) {
    refuse(kProgramMessageInvalidCode, "Program redeem delegation id does not match envelope.");
  }
  // The answer is addressed to this contact, so it is resolved before anything is applied.
  const auto verifier = contacts::getSecureContactByPrimaryDid(s, env.senderKeyDid);
  if (!verifier) refuse(kRedeemRefusedCode, "Link the verifier contact on this issuance before redeem.");
  // The answer needs the signing keys: without them nothing is applied, and the re-send comes back.
  (void)redeemSigningKeys(signingKeys);

  // A thread is applied once; a re-send (its acknowledgement was lost) gets the same answer again.
  if (const auto done = getRedeemThread(s, env.senderKeyDid, env.threadId)) {
    // The stored status and reason are repeated, while sendRedeemAck reads the current fields and
    // counter afresh. A balance of 100 with a debit of 30 stays at 70 however often the request
    // arrives.
    std::optional<std::uint8_t> reason;
    if (done->rejectionReason) reason = static_cast<std::uint8_t>(*done->rejectionReason);
    sendRedeemAck(vaultId, vaultKey, signingKeys, done->issuanceId, done->delegationId, done->threadId,
                  static_cast<std::uint8_t>(done->ackStatus), reason, verifier->id);
    return;
  }
  // One reading serves the delegation check, the note and the thread record.
  const std::int64_t at = now();
  // The record is keyed by verifier and thread, which is how the lookup above finds it again. It
  // is shared by the denied and the applied path.
  auto threadRecord = [&](std::uint8_t status, std::optional<std::uint8_t> reason) {
    RedeemThread record;
    record.verifierKeyDid = env.senderKeyDid;
    record.threadId = env.threadId;
    record.issuanceId = env.issuanceId;
    record.delegationId = artifact.delegationId;
    record.ackStatus = status;
    if (reason) record.rejectionReason = *reason;
    record.appliedAt = at;
    return record;
  };
  // Records the outcome before the answer goes out. A later re-send of this thread gets this
  // outcome even if the pass or the delegation has changed since.
  auto answerWithoutChange = [&](std::uint8_t status, std::optional<std::uint8_t> reason) {
    s.withTransaction([&] { insertRedeemThread(s, threadRecord(status, reason)); });
    sendRedeemAck(vaultId, vaultKey, signingKeys, env.issuanceId, artifact.delegationId, env.threadId, status, reason,
                  verifier->id);
  };

  // The delegation is read from the issuer's own table and must belong to this sender and this
  // program, be active and include the redeem scope. All of these failures share one reason code.
  const auto delegation = getVerifierDelegation(s, artifact.delegationId);
  if (!delegation || delegation->verifierKeyDid != env.senderKeyDid || delegation->programId != issuance->programId ||
      !isDelegationActive(delegation->validUntil, delegation->revokedAt, at) ||
      !support::hasScope(delegation->scopes, "redeem")) {
    return answerWithoutChange(kAckRejected, kReasonDelegationInvalid);
  }
  // Has its own status and is not a rejection, so the verifier marks its copy as redeemed too.
  if (issuance->status == "redeemed") return answerWithoutChange(kAckAlreadyRedeemed, std::nullopt);
  if (issuance->status != "active") return answerWithoutChange(kAckRejected, kReasonIssuanceNotActive);

  const auto fields = openIssuanceFieldsForBinding(s, vaultKey, *binding);
  // Keeps the counter strictly rising even when the clock is behind: with 500 stored, a clock of
  // 400 gives 501 and a clock of 900 gives 900.
  const std::int64_t sequence = std::max(issuance->lastUpdatedAt + 1, at);
  // For a points pass without a debit this throws, so no thread record is written.
  const PointsDebitResult debited = applyPointsDebit(issuance->programKind, fields, artifact.pointsDebit);
  if (debited.insufficient) return answerWithoutChange(kAckRejected, kReasonInsufficientBalance);

  // Sealing is done before the transaction, so a failure here leaves the database as it was.
  const SealedAtRest sealed = sealIssuancePayloadAtRest(vaultKey, debited.fields, kRoleIssuerRegistry);
  std::optional<AssetItemAnnotation> note;
  // A membership stays active when redeemed, so the use is kept as an encrypted internal
  // annotation on the item.
  if (issuance->programKind == "membership") {
    const auto text = keys::encryptString(vaultKey, membershipRedeemNote(artifact.holderKeyDid,
                                                                         static_cast<std::int64_t>(artifact.redeemAt)));
    note = AssetItemAnnotation{newId(), binding->assetItemId, std::string(kAnnotationIssuerInternal), text.ciphertext,
                               text.iv, at, at};
  }
  IssuancePatch patch;
  patch.lastUpdatedAt = sequence;
  // A redeem that names no holder (a re-send from a copy without one) keeps the one on record.
  if (!artifact.holderKeyDid.empty()) patch.holderKeyDid = std::optional<std::string>(artifact.holderKeyDid);
  const std::string& kind = issuance->programKind;
  // These three kinds are used up by one redeem. Points and membership passes keep their status
  // and can be redeemed again under a new thread.
  if (kind == "redemption" || kind == "pass" || kind == "custom") patch.status = std::string("redeemed");
  // Read before the update, because the event needs the previous update time.
  const auto before = assets::getAssetItem(s, binding->assetItemId);
  std::optional<ProgramIssuance> updated;
  // The new payload, the note, the pass and the thread record commit together. If the record were
  // written separately, a crash in between would let a re-send take the points a second time.
  s.withTransaction([&] {
    assets::AssetItemChanges changes;
    changes.encryptedPayload = sealed.ciphertext;
    changes.iv = sealed.iv;
    changes.updatedAt = sequence;
    assets::updateAssetItemInSession(s, binding->assetItemId, changes);
    if (note) insertItemAnnotation(s, *note, at);
    updated = updateProgramIssuance(s, env.issuanceId, patch);
    insertRedeemThread(s, threadRecord(kAckRedeemed, std::nullopt));
    deps_.sync.recordChange(s, vaultId);
  });
  // The event's item is the earlier copy with the three changed values set, which saves reading
  // the row again.
  if (before) {
    auto item = *before;
    item.encryptedPayload = sealed.ciphertext;
    item.iv = sealed.iv;
    item.updatedAt = sequence;
    events::emitAssetItemUpdated(deps_.bus, vaultId, item.toJson(), nlohmann::json(before->updatedAt));
  }
  events::emitIssuanceRedeemed(deps_.bus, vaultId, nlohmann::json(env.issuanceId), nlohmann::json(env.threadId),
                               updated ? support::orNull(updated->holderKeyDid) : nlohmann::json(nullptr),
                               nlohmann::json(sequence));
  // Sent after the commit. If sending throws, the redeem stands and the verifier's re-send is
  // answered from the thread record.
  sendRedeemAck(vaultId, vaultKey, signingKeys, env.issuanceId, artifact.delegationId, env.threadId, kAckRedeemed,
                std::nullopt, verifier->id);
}

// Loads the rows again instead of taking them from the caller, so the answer carries the counter
// and fields as they are after an update. First answers and repeated ones both pass through here.
void ProgramsService::sendRedeemAck(const std::string& vaultId, const keys::AesKey& vaultKey,
                                    const keys::VaultKeyDidKeys* signingKeys, const std::string& issuanceId,
                                    const std::string& delegationId, const std::string& threadId,
                                    std::uint8_t ackStatus, std::optional<std::uint8_t> rejectionReason,
                                    const std::string& recipientContactId) {
  const auto& keys = redeemSigningKeys(signingKeys);
  const auto s = session(vaultId);
  const auto issuance = getProgramIssuanceById(s, issuanceId);
  const auto delegation = getVerifierDelegation(s, delegationId);
  const auto binding = getCustodyBindingByAttestation(s, issuanceId, kRoleIssuerRegistry);
  // Returns quietly, without sending or throwing, unless all three rows are found.
  if (!issuance || !delegation || !binding) return;
  const auto fields = openIssuanceFieldsForBinding(s, vaultKey, *binding);
  sendProgramRedeemAck(s, vaultId, vaultKey, keys, *issuance, fields, *delegation, threadId, ackStatus,
                       rejectionReason, recipientContactId);
}

// Sends the acknowledgement and, where the delegation allows it, a fresh copy of the verifier's
// fields after it.
void ProgramsService::sendProgramRedeemAck(const data::VaultDbSession& s, const std::string& vaultId,
                                           const keys::AesKey& vaultKey, const keys::VaultKeyDidKeys& senderKeys,
                                           const ProgramIssuance& issuance, const std::vector<IssuanceField>& fields,
                                           const VerifierDelegation& delegation, const std::string& threadId,
                                           std::uint8_t ackStatus, std::optional<std::uint8_t> rejectionReason,
                                           const std::string& contactId) {
  const auto contact = contacts::getSecureContactById(s, contactId);
  if (!contact) refuse("contact_not_found", "Contact not found.");
  codec::ProgramRedeemAckArtifact artifact;
  artifact.threadId = threadId;
  artifact.issuanceId = issuance.issuanceId;
  artifact.issuerKeyDid = senderKeys.keyDid;
  artifact.ackStatus = ackStatus;
  artifact.rejectionReason = rejectionReason;
  // The verifier stores this number as the counter of its own copy, so both sides count changes on
  // the issuer's scale.
  artifact.updatedLastSeq = static_cast<std::uint64_t>(issuance.lastUpdatedAt);
  // The message gets a new id because a thread can be answered more than once; the thread id in
  // the metadata ties it to the request.
  ProgramMessage ack = sealProgramMessage(
      s, vaultKey, senderKeys, contactId, codec::kBoxPayloadProgramRedeemAck, codec::encodeProgramRedeemAckArtifact(artifact),
      newId(), kRedeemAckType, issuance.externalRef.value_or(""), kRedeemAckSummary,
      {{"threadId", threadId}, {"issuanceId", issuance.issuanceId}}, deps_.linkOrigin);
  ack.vaultId = vaultId;
  ack.threadId = threadId;
  // The send callback is optional: when none is set, the message is built and then dropped.
  if (deps_.sendMessage) deps_.sendMessage(ack);
  // The fields go out only under an active delegation with the sync_slices scope, and only if the
  // contact is the verifier it names. The contact is passed in separately, so without that test
  // the slice could reach someone else.
  if (isDelegationActive(delegation.validUntil, delegation.revokedAt, now()) &&
      support::hasScope(delegation.scopes, "sync_slices") &&
      contact->primaryDid == std::optional<std::string>(delegation.verifierKeyDid)) {
    // The fields are cut down to the verifier's role before they are handed over for sealing,
    // which keeps issuer_only values such as a points balance out of the slice.
    auto slice = buildProgramSliceSyncMessage(s, vaultKey, senderKeys, issuance, filterFieldsByRole(fields, kRoleVerifierSlice),
                                              delegation, false, contactId, deps_.linkOrigin);
    slice.message.vaultId = vaultId;
    if (deps_.sendMessage) deps_.sendMessage(slice.message);
  }
}

// ---- the verifier's apply of the answer -------------------------------------------------------

void ProgramsService::applyProgramRedeemAck(const std::string& vaultId, const keys::AesKey& vaultKey,
                                            const std::optional<std::string>& senderDid,
                                            const nlohmann::json& envelope) {
  // Opens the answer, checks that it comes from the issuer of this pass, then updates the
  // verifier's copy and settles the outbox entry in one transaction.
  deps_.writer.assertWritable(vaultId);
  const RedeemAckEnvelope env = readRedeemAckEnvelope(envelope, senderDid);
  const auto s = session(vaultId);
  const Bytes bytes = openSignedProgramMessage(s, vaultKey, env.senderKeyDid, env.ciphertext,
                                               codec::kBoxPayloadProgramRedeemAck,
                                               "Could not decrypt program redeem ack. Wrong keys or corrupted data.",
                                               kRedeemAckWrapperTexts, "Program redeem ack signature verification failed.");
  codec::ProgramRedeemAckArtifact artifact;
  try {
    artifact = codec::decodeProgramRedeemAckArtifact(bytes);
  } catch (const Error& e) {
    refuse(kProgramMessageInvalidCode, e.what());
  }
  // The opened artifact must name the thread and pass of the envelope, since the envelope's thread
  // id selects the outbox entry below.
  if (artifact.threadId != env.threadId || artifact.issuanceId != env.issuanceId) {
    refuse(kProgramMessageInvalidCode, "Program redeem ack artifact does not match envelope metadata.");
  }
  if (artifact.issuerKeyDid != env.senderKeyDid) {
    refuse(kProgramSenderMismatchCode, "Program redeem ack issuer Key DID does not match sender.");
  }
  // The copy supplies the issuer that is expected to answer, as well as the kind and status used
  // below.
  const auto copy = getProgramIssuanceById(s, artifact.issuanceId);
  if (!copy) refuse(kIssuanceNotFoundCode, "Verifier program slice not found.");
  // Only the issuer of the pass answers for it.
  if (copy->issuerKeyDid != env.senderKeyDid) {
    refuse(kProgramSenderMismatchCode, "Program redeem ack issuer Key DID does not match sender.");
  }
  // Resolved before the transaction, so an unknown code changes nothing. The name is also what the
  // event reports.
  const auto status = redeemAckStatusName(artifact.ackStatus);
  if (!status) refuse(kProgramMessageInvalidCode, "Invalid program redeem ack status on wire.");
  std::string nextStatus = copy->status;
  // A rejection leaves the status alone, and so does any answer for points, which can be redeemed
  // again. For other kinds, both redeemed and already redeemed end in redeemed.
  if (artifact.ackStatus != kAckRejected && copy->programKind != "points") nextStatus = "redeemed";
  // The thread's entry addressed to this issuer: the first waiting for an answer, else the newest.
  std::optional<sharing::ShareOutboxEntry> entry;
  for (const auto& candidate : sharing::listShareOutboxForThread(s, env.threadId)) {
    // Entries of the same thread addressed to someone else are skipped, so an issuer can settle
    // only what was sent to it.
    if (candidate.recipientDid != std::optional<std::string>(env.senderKeyDid)) continue;
    if (candidate.disposition == "pending_ack") {
      entry = candidate;
      break;
    }
    // Kept as a fallback while the search goes on for one that is still pending.
    if (!entry) entry = candidate;
  }
  const std::int64_t at = now();
  s.withTransaction([&] {
    IssuancePatch patch;
    patch.status = nextStatus;
    // Takes the issuer's counter from the answer, not the local clock.
    patch.lastUpdatedAt = static_cast<std::int64_t>(artifact.updatedLastSeq);
    updateProgramIssuance(s, copy->issuanceId, patch);
    // An answer without a matching entry still updates the copy; there is just nothing to settle.
    // An entry found as a fallback gets its disposition rewritten.
    if (entry) {
      sharing::updateShareOutboxDisposition(s, entry->id, artifact.ackStatus == kAckRejected ? "rejected" : "ack_applied",
                                            at);
    }
    deps_.sync.recordChange(s, vaultId);
  });
  events::emitIssuanceRedeemedAckApplied(deps_.bus, vaultId, nlohmann::json(copy->issuanceId),
                                         nlohmann::json(env.threadId), nlohmann::json(*status),
                                         nlohmann::json(static_cast<std::int64_t>(artifact.updatedLastSeq)));
}

// ---- re-sends ---------------------------------------------------------------------------------

std::int64_t ProgramsService::retryPendingProgramRedeems(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                         const keys::VaultKeyDidKeys* signingKeys) {
  // Returns 0 where the other methods throw: without signing keys no request can be sealed, and
  // the entries stay pending for a later run.
  if (signingKeys == nullptr || !signingKeys->signPrivateKey || signingKeys->keyDid.empty()) return 0;
  const auto& keys = *signingKeys;
  const auto s = session(vaultId);
  // Builds and sends one request again from its outbox entry. It captures local variables by
  // reference, so it may be used only while this method is running.
  const sharing::RedeemResender resend = [&](const sharing::ShareOutboxEntry& entry, const std::string& threadId) {
    // The entry stores the item and not the pass, so the pass is found through the item's binding
    // and its attestation id.
    const auto binding = getCustodyBindingForItem(s, entry.itemId);
    if (!binding || !binding->attestationId) skipResend();
    const auto issuance = getProgramIssuanceById(s, *binding->attestationId);
    if (!issuance || !entry.recipientDid) skipResend();
    const auto issuer = contacts::getSecureContactByPrimaryDid(s, *entry.recipientDid);
    if (!issuer) skipResend();
    // Takes the latest delegation, which may differ from the one first sent. Whether it is active
    // and allows a redeem is left to the issuer's check.
    const auto delegation = getLatestVerifierDelegation(s, issuance->programId, keys.keyDid);
    if (!delegation) skipResend();
    // Parsing with exceptions off gives a discarded value for broken text. That is not an object,
    // so the request goes out with no terms instead of stopping the run.
    const auto ref = nlohmann::json::parse(entry.transportRefJson.value_or("{}"), nullptr, false);
    const nlohmann::json terms = ref.is_object() ? ref : nlohmann::json::object();
    codec::ProgramRedeemArtifact artifact;
    // The original thread id is what lets the issuer answer again without applying the redeem
    // twice.
    artifact.threadId = threadId;
    artifact.issuanceId = issuance->issuanceId;
    artifact.verifierKeyDid = keys.keyDid;
    // The outbox entry does not store the holder, so the one on the verifier's copy is used. An
    // empty value makes the issuer keep the holder it has on record.
    artifact.holderKeyDid = issuance->holderKeyDid.value_or("");
    // The time of this re-send, not of the first request.
    artifact.redeemAt = static_cast<std::uint64_t>(now());
    artifact.redeemRef = refText(terms, "redeemRef");
    // Restored from the terms stored by programRedeemTransportRefWithTerms; a points redeem sent
    // without its debit would be refused by the issuer.
    artifact.pointsDebit = refInteger(terms, "pointsDebit");
    artifact.delegationId = delegation->id;
    ProgramMessage message = sealProgramMessage(
        s, vaultKey, keys, issuer->id, codec::kBoxPayloadProgramRedeem, codec::encodeProgramRedeemArtifact(artifact),
        threadId, kRedeemType, issuance->externalRef.value_or(""), kRedeemSummary,
        {{"threadId", threadId}, {"issuanceId", issuance->issuanceId}, {"delegationId", delegation->id}},
        deps_.linkOrigin);
    message.vaultId = vaultId;
    if (deps_.sendMessage) deps_.sendMessage(message);
  };
  // Picking the pending entries and counting the result are left to the sharing module, which
  // calls the callback with an entry and its thread id.
  return sharing::resendPendingProgramRedeems(s, resend, now());
}

}  // namespace obx::core::programs
