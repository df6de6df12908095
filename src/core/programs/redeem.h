// Redeeming a pass and its acknowledgement. A verifier holding a slice and a delegation with the
// "redeem" scope sends "program_redeem_v1" to the issuer and keeps a share outbox entry "pending_ack"
// (its transport reference carries the schedule and, so that re-sends say the same, the reference and
// the points debit of the first send). The issuer applies each thread once: it checks the delegation
// and the pass, debits points or records the redemption, keeps the thread with its answer in
// `program_redeem_threads`, and answers "program_redeem_ack_v1" (redeemed, already redeemed or
// rejected with a reason) followed by a delta slice. A thread that comes again (a re-send after a lost
// acknowledgement) is answered with the recorded acknowledgement and changes nothing. The verifier
// applies an acknowledgement only from the issuer of its copy, to its copy and to the thread's entry
// addressed to that issuer. Unanswered redeems are re-sent by the share outbox's schedule
// (sharing::resendPendingProgramRedeems) with this file's sealing.
//
// The operations are members of ProgramsService (programs_service.h); this header holds the codes,
// the points balance rule and what the operations exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/programs/issuance_payload.h"
#include "core/programs/slice_sync.h"
#include "core/sharing/service/share_outbox.h"

namespace obx::core::programs {

inline constexpr const char* kRedeemRefusedCode = "redeem_refused";

inline constexpr const char* kRedeemSummary = "Encrypted program redeem";
inline constexpr const char* kRedeemAckSummary = "Encrypted program redeem ack";

// Acknowledgement statuses and rejection reasons with their wire codes.
inline constexpr std::uint8_t kAckRedeemed = 0;
inline constexpr std::uint8_t kAckAlreadyRedeemed = 1;
inline constexpr std::uint8_t kAckRejected = 2;
inline constexpr std::uint8_t kReasonDelegationInvalid = 0;
inline constexpr std::uint8_t kReasonIssuanceNotActive = 1;
inline constexpr std::uint8_t kReasonInsufficientBalance = 2;
inline constexpr std::uint8_t kReasonUnknown = 3;
// "redeemed", "already_redeemed", "rejected"; nothing for another code.
std::optional<std::string> redeemAckStatusName(std::uint8_t code);
// "delegation_invalid", "issuance_not_active", "insufficient_balance", "unknown"; nothing for another code.
std::optional<std::string> redeemRejectionReasonName(std::uint8_t code);

// ---- the points balance rule ----------------------------------------------------------------
// Among the `issuer_only` fields: the first whose field type id contains "balance" (any case), else
// the first whose label does, else the only one when there is exactly one; else none (-1). The index.
int findPointsBalanceField(const std::vector<IssuanceField>& fields);
// The leading decimal integer (an optional sign, then digits) of the trimmed value of the balance
// field; 0 without one, without digits, or beyond 64 bits.
std::int64_t readPointsBalance(const std::vector<IssuanceField>& fields);
// The fields with the balance field's value set to the decimal text of `balance`
// ("Issuer points balance field not found." without one).
std::vector<IssuanceField> writePointsBalance(std::vector<IssuanceField> fields, std::int64_t balance);

struct PointsDebitResult {
  bool insufficient = false;
  std::vector<IssuanceField> fields;
};
// For a points plan: `pointsDebit` is required ("Points redemption requires pointsDebit."); a debit
// above the balance is `insufficient` with the fields untouched; else the balance less the debit.
// Other kinds keep their fields.
PointsDebitResult applyPointsDebit(std::string_view programKind, std::vector<IssuanceField> fields,
                                   std::optional<std::int64_t> pointsDebit);

// The time as JavaScript's Date.prototype.toISOString writes it ("YYYY-MM-DDTHH:mm:ss.sssZ"; years
// past 9999 as "+YYYYYY"); "Invalid time value." beyond its range of 8.64e15 ms.
std::string javascriptIsoTime(std::int64_t ms);
// "Redeemed for holder <holderKeyDid> at <time>".
std::string membershipRedeemNote(std::string_view holderKeyDid, std::int64_t redeemAt);

// ---- what the operations exchange -----------------------------------------------------------
struct RedeemRequestInput {
  std::string issuanceId;
  std::string holderKeyDid;
  std::optional<std::string> redeemRef;
  std::optional<std::int64_t> pointsDebit;
};

// A redeem ready to leave with the outbox entry to record once it left.
struct RedeemSend {
  ProgramMessage message;
  sharing::ShareOutboxEntry entry;
};

// The transport reference of a redeem's outbox entry: the schedule of a first send at `now` with
// the reference and the debit that re-sends carry again.
nlohmann::json programRedeemTransportRefWithTerms(std::string_view threadId, std::int64_t now,
                                                  const std::optional<std::string>& redeemRef,
                                                  const std::optional<std::int64_t>& pointsDebit);

}  // namespace obx::core::programs
