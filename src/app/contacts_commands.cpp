// The contacts of the unlocked vault: lists, search, the contact record, adding by Key DID or from a
// contact invite, pending contacts with their invite, completion, label, trust, notes and removal.
// The vault, its key and its signing keys come from the session, never from the page; answers carry
// contacts and invites, and a contact's connection only as its DIDs. Changes reach the page as vault
// events.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/link_origin.h"
#include "core/contacts/service/contacts_service.h"
#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/peer_connection_store.h"
#include "core/events/clock_and_ids.h"
#include "core/i18n/translator.h"
#include "core/nearby/scanned_payload.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace contacts = core::contacts;

// The bound is inclusive: tagIdsArg passes a list of 100 and refuses one of 101. Its two messages
// spell the number out, so they must change together with this constant.
constexpr std::size_t kMaxFilterTags = 100;
// Compared with std::string::size(), so the bound counts bytes: 512 pass and 513 are refused. The
// message in queryArg repeats the number.
constexpr std::size_t kMaxQueryLength = 512;

// What one command needs from the session. The id is a copy, but the key is a reference and the
// signing keys a pointer to what the session handed out, so a value of this type must stay inside
// the command that asked for it.
struct UnlockedVault {
  std::string vaultId;
  const core::keys::AesKey& vaultKey;
  // unlockedVault does not check this pointer, unlike the id and the key, so code that
  // dereferences it must allow for null.
  const core::keys::VaultKeyDidKeys* signingKeys;
};

// The gate for commands that touch the vault: it either returns the session's current id and keys
// or throws, so no handler needs a lock check of its own.
UnlockedVault unlockedVault(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto vaultId = session.getActiveVaultId();
  // Both parts are required: the id picks the database to open, and the key is needed to decrypt
  // what is in it.
  if (key == nullptr || !vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  return {*vaultId, *key, session.getVaultSigningKeys()};
}

// Builds a new service for each use from parts the engine owns. Handlers use it within one
// expression, so the temporary is still alive while the contacts function works with what
// session() returned.
contacts::ContactsService serviceOf(Engine& engine) {
  return contacts::ContactsService({engine.sqlClient(), engine.vaultMeta(), engine.events(), engine.writer(),
                                    engine.syncRecorder(), {}, {}});
}

// Marked noreturn so that the argument readers can carry on after a failed check without a return
// value of their own.
[[noreturn]] void invalid(const std::string& message) { throw core::Error("invalid_arguments", message); }

// A missing list and an empty one both become an empty vector. One entry that is not a string
// refuses the whole list; ids are not checked for duplicates or for existing tags.
std::vector<std::string> tagIdsArg(const Json& value) {
  if (value.is_null()) return {};
  // The array test comes first because size() also answers for JSON objects, which would otherwise
  // be walked as if their values were ids.
  if (!value.is_array() || value.size() > kMaxFilterTags) invalid("tagIds must be a list of at most 100 tag ids.");
  std::vector<std::string> ids;
  for (const auto& id : value) {
    if (!id.is_string()) invalid("tagIds must be a list of at most 100 tag ids.");
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

// Missing means "any", so a caller that sends only tag ids gets the contacts carrying at least one
// of them.
std::string tagMatchArg(const Json& value) {
  if (value.is_null()) return "any";
  // A number or list compares unequal to both words and is refused here, so the conversion below
  // only meets a string.
  if (value != "any" && value != "all") invalid("tagMatch must be \"any\" or \"all\".");
  return value.get<std::string>();
}

// Missing text becomes an empty query. The text is passed on untrimmed; blanks are judged later,
// for example by contactSearchIsEmpty.
std::string queryArg(const Json& value) {
  if (value.is_null()) return "";
  // The type test must stay on the left: get<std::string>() on a number throws the JSON library's
  // own error, and the short circuit keeps the answer at invalid_arguments.
  if (!value.is_string() || value.get<std::string>().size() > kMaxQueryLength) {
    invalid("The search text must be a text of at most 512 characters.");
  }
  return value.get<std::string>();
}

// Reads a member without throwing. contains() must come before the index, because operator[] on a
// const object requires the key to exist. A non-object, a missing key and an explicit null all
// give null, so callers treat them alike.
Json member(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json(nullptr);
}

// Without a filters argument the readers below see only nulls, which gives an empty text, no tags
// and "any". With {"tagIds": ["t1"]} the result is an empty text, the one id and "any". Unknown
// members are ignored.
contacts::ContactListFilters contactFiltersArg(Call& call) {
  const Json filters = take(call.args().optionalAny("filters")).value_or(Json::object());
  if (!filters.is_object()) invalid("filters must be an object.");
  // The values are matched to the fields of ContactListFilters by position, so their order
  // matters. Braces also evaluate from left to right: a bad textQuery is reported before a bad
  // tagIds.
  return {queryArg(member(filters, "textQuery")), tagIdsArg(member(filters, "tagIds")),
          tagMatchArg(member(filters, "tagMatch"))};
}

// The fallback applies only when the argument is missing. A value above max is refused, not
// clamped: with a max of 500, 501 is an error, while 0 passes as given.
int64_t countArg(Call& call, const char* key, int64_t fallback, int64_t max) {
  const auto value = take(call.args().optionalU64(key));
  if (!value) return fallback;
  // Compared as unsigned before the cast. Cast first, 18446744073709551615 would become -1 and
  // pass as smaller than any max. This needs a max that is not negative.
  if (*value > static_cast<uint64_t>(max)) invalid(std::string(key) + " is too large.");
  return static_cast<int64_t>(*value);
}

// A contact invite as the page holds it ({v, keyDid, peerDid, sig?}), or the link or QR text that
// carries one.
contacts::ContactInvite inviteArg(Call& call) {
  // A link wins: when one is given, the invite argument is not read at all.
  if (const auto link = take(call.args().optionalText("link"))) {
    const auto scanned = core::nearby::classifyScannedPayload(*link, core::events::nowMs());
    // Text without an envelope gives a null pointer here, as does an envelope that holds something
    // other than a contact invite, so both end in the same refusal.
    const auto* invite = scanned.payload.envelope
                             ? core::codec::contactInviteFromPayload(scanned.payload.envelope->action,
                                                                     scanned.payload.envelope->payload)
                             : nullptr;
    if (invite == nullptr) throw core::Error("invalid_invite", "This is not a contact invite.");
    // Returned as a copy, since scanned ends with this block and the pointer may lead into it.
    return *invite;
  }
  // If the page sends something other than an object, member() gives null for each field and the
  // check below refuses it as invalid_invite.
  const Json value = take(call.args().any("invite"));
  const Json keyDid = member(value, "keyDid");
  const Json peerDid = member(value, "peerDid");
  const Json sig = member(value, "sig");
  const Json v = member(value, "v");
  // Both DIDs must be strings; sig and v may be absent, but a given v must be 2. Only the types
  // are judged here, not whether the DIDs are well formed or the signature holds.
  if (!keyDid.is_string() || !peerDid.is_string() || !(sig.is_null() || sig.is_string()) || !(v.is_null() || v == 2)) {
    throw core::Error("invalid_invite", "This is not a contact invite.");
  }
  // The page's v is checked but not copied, so the invite keeps the default of its type.
  contacts::ContactInvite invite;
  invite.keyDid = keyDid.get<std::string>();
  invite.peerDid = peerDid.get<std::string>();
  // An absent signature leaves the optional unset, which keeps "unsigned" apart from an empty
  // signature.
  if (sig.is_string()) invite.sig = sig.get<std::string>();
  return invite;
}

// Writes the object form that inviteArg reads. A missing signature is left out instead of written
// as null, so an unsigned invite keeps the same members on its way through the page.
Json inviteJson(const contacts::ContactInvite& invite) {
  Json out{{"v", invite.v}, {"keyDid", invite.keyDid}, {"peerDid", invite.peerDid}};
  if (invite.sig) out["sig"] = *invite.sig;
  return out;
}

// Works for element types with a toJson(). Starting from Json::array() matters: a default Json is
// null, and an empty list would then reach the page as null instead of [].
template <typename T>
Json listJson(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.toJson());
  return out;
}

// For look-ups where an unknown contact is an ordinary answer: the page gets null, where
// requireContact would throw.
Json optionalContactJson(const std::optional<contacts::SecureContact>& contact) {
  return contact ? contact->toJson() : Json(nullptr);
}

// For commands that cannot go on without the contact. It reads the record afresh and turns a
// missing one into contact_not_found, so a null from those commands can only mean that the contact
// lacks the value asked for.
contacts::SecureContact requireContact(Engine& engine, const UnlockedVault& vault, const std::string& contactId) {
  auto contact = contacts::getSecureContactById(serviceOf(engine).session(vault.vaultId), contactId);
  if (!contact) throw core::Error("contact_not_found", contacts::kContactNotFound);
  return std::move(*contact);
}

// Each handler that needs the engine captures its own copy of the shared pointer, so the engine
// lives at least as long as the handlers in the table.
void registerReads(platform::CommandTable& table, const std::shared_ptr<Engine>& engine) {
  addCoreCommand(table, "contacts.listSecureContacts", [engine](Call& call) {
    const Json tagIds = take(call.args().optionalAny("tagIds")).value_or(Json(nullptr));
    const Json tagMatch = take(call.args().optionalAny("tagMatch")).value_or(Json(nullptr));
    // The tag arguments are fetched above but judged only below, so on a locked vault malformed
    // tag ids still answer vault_locked. The paged list judges its filters first.
    const auto vault = unlockedVault(*engine);
    return listJson(contacts::listSecureContacts(serviceOf(*engine).session(vault.vaultId),
                                                 {tagIdsArg(tagIds), tagMatchArg(tagMatch)}));
  });
  addCoreCommand(table, "contacts.listContactsPage", [engine](Call& call) {
    const auto filters = contactFiltersArg(call);
    // 50 rows unless asked otherwise, at most 500. Together with offset this walks the list: limit
    // 50 and offset 50 give the second page.
    const int64_t limit = countArg(call, "limit", 50, 500);
    const int64_t offset = countArg(call, "offset", 0, INT32_MAX);
    const auto vault = unlockedVault(*engine);
    return listJson(contacts::listContactsPage(serviceOf(*engine).session(vault.vaultId), filters, limit, offset));
  });
  // Reads its filters in the same way as the paged list, so the same filters argument gives the
  // total that belongs to those pages.
  addCoreCommand(table, "contacts.countContacts", [engine](Call& call) {
    const auto filters = contactFiltersArg(call);
    const auto vault = unlockedVault(*engine);
    return Json(contacts::countContacts(serviceOf(*engine).session(vault.vaultId), filters));
  });
  addCoreCommand(table, "contacts.listShareableSecureContacts", [engine](Call&) {
    const auto vault = unlockedVault(*engine);
    return listJson(contacts::listShareableSecureContacts(serviceOf(*engine).session(vault.vaultId)));
  });
  addCoreCommand(table, "contacts.getSecureContactById", [engine](Call& call) {
    const std::string contactId = take(call.args().text("contactId"));
    const auto vault = unlockedVault(*engine);
    return optionalContactJson(contacts::getSecureContactById(serviceOf(*engine).session(vault.vaultId), contactId));
  });
  addCoreCommand(table, "contacts.searchSecureContacts", [engine](Call& call) {
    const std::string text = queryArg(take(call.args().optionalAny("text")).value_or(Json(nullptr)));
    const auto tagIds = tagIdsArg(take(call.args().optionalAny("tagIds")).value_or(Json(nullptr)));
    // A smaller default than the paged list, 8 rows, under the same ceiling of 500.
    const int64_t limit = countArg(call, "limit", 8, 500);
    const auto vault = unlockedVault(*engine);
    // A search with nothing to look for answers an empty list, not every contact. The vault is
    // checked before this, so a locked one is still an error.
    if (contacts::contactSearchIsEmpty(text, tagIds)) return Json::array();
    return listJson(contacts::searchSecureContacts(serviceOf(*engine).session(vault.vaultId), text, tagIds, limit));
  });
  addCoreCommand(table, "contacts.countSecureContactsSearch", [engine](Call& call) {
    const std::string text = queryArg(take(call.args().optionalAny("text")).value_or(Json(nullptr)));
    const auto tagIds = tagIdsArg(take(call.args().optionalAny("tagIds")).value_or(Json(nullptr)));
    const auto vault = unlockedVault(*engine);
    // The same test as in the search, so the count is 0 exactly where the search declines to look.
    // An empty text with a tag id is still a search.
    if (contacts::contactSearchIsEmpty(text, tagIds)) return Json(0);
    return Json(contacts::countSecureContactsSearch(serviceOf(*engine).session(vault.vaultId), text, tagIds));
  });
  addCoreCommand(table, "contacts.getPeerConnection", [engine](Call& call) {
    const std::string contactId = take(call.args().text("contactId"));
    const auto vault = unlockedVault(*engine);
    const auto connection =
        contacts::findPeerConnectionByContactId(serviceOf(*engine).session(vault.vaultId), contactId);
    // No connection for this contact id answers null, without telling whether the contact itself
    // exists.
    if (!connection) return Json(nullptr);
    // The page sees who the channel connects, never its keys.
    return Json{{"peerDid", connection->peerDid},
                {"remoteKeyDid", connection->remoteKeyDid ? Json(*connection->remoteKeyDid) : Json(nullptr)},
                {"remotePeerDid", connection->remotePeerDid ? Json(*connection->remotePeerDid) : Json(nullptr)}};
  });
  addCoreCommand(table, "contacts.contactSigningFingerprint", [engine](Call& call) {
    const std::string contactId = take(call.args().text("contactId"));
    const auto vault = unlockedVault(*engine);
    // An unknown contact throws contact_not_found; a contact from which no fingerprint can be had
    // answers null.
    const auto fingerprint = contacts::contactSigningFingerprint(requireContact(*engine, vault, contactId));
    return fingerprint ? Json(*fingerprint) : Json(nullptr);
  });
  addCoreCommand(table, "contacts.decryptSecureContactNotes", [engine](Call& call) {
    const std::string contactId = take(call.args().text("contactId"));
    const auto vault = unlockedVault(*engine);
    // Notes leave the engine in plain text through this command, opened with the session's key.
    const auto notes = contacts::decryptSecureContactNotes(requireContact(*engine, vault, contactId), vault.vaultKey);
    return notes ? Json(*notes) : Json(nullptr);
  });
  // Captures no engine and asks for no vault, so an invite can be looked at while the vault is
  // locked.
  addCoreCommand(table, "contacts.previewContactInvite", [](Call& call) {
    const auto preview = contacts::previewContactInvite(inviteArg(call));
    return Json{{"keyDid", preview.keyDid},
                {"fingerprint", preview.fingerprint},
                {"signatureStatus", contacts::signatureStatusName(preview.signatureStatus)}};
  });
}

// The contacts screen's list lives in the engine: each command answers the whole list state, and
// later changes arrive as "obx-contact-list-state".
void registerListState(platform::CommandTable& table, const std::shared_ptr<Engine>& engine) {
  addCoreCommand(table, "contacts.syncContactListToFilters", [engine](Call& call) {
    const auto filters = contactFiltersArg(call);
    const auto vault = unlockedVault(*engine);
    engine->contactList().syncToFilters(vault.vaultId, filters);
    // Answers the state the engine holds after the sync, whether or not the sync had to read
    // anything.
    return engine->contactList().toJson();
  });
  addCoreCommand(table, "contacts.resetAndLoadContactList", [engine](Call& call) {
    const Json tagIds = take(call.args().optionalAny("tagIds")).value_or(Json(nullptr));
    const Json tagMatch = take(call.args().optionalAny("tagMatch")).value_or(Json(nullptr));
    const auto vault = unlockedVault(*engine);
    std::optional<contacts::ContactTagFilter> tagFilter;
    // Without tagIds the filter stays unset and tagMatch is not looked at. An empty tagIds list is
    // different: it makes a filter that has no ids.
    if (!tagIds.is_null()) tagFilter = contacts::ContactTagFilter{tagIdsArg(tagIds), tagMatchArg(tagMatch)};
    engine->contactList().resetAndLoad(vault.vaultId, tagFilter);
    return engine->contactList().toJson();
  });
  addCoreCommand(table, "contacts.loadContactListNextPage", [engine](Call&) {
    // Called only for its check; the result is dropped because the list already holds its vault
    // and filters. Without this line a locked vault would not answer vault_locked here.
    unlockedVault(*engine);
    engine->contactList().loadNextPage();
    return engine->contactList().toJson();
  });
}

// These handlers read their arguments first, then require the unlocked vault, then call the
// service, so a missing argument is reported before a locked vault. Those that return no record
// answer null.
void registerWrites(platform::CommandTable& table, const std::shared_ptr<Engine>& engine) {
  addCoreCommand(table, "contacts.addSecureContact", [engine](Call& call) {
    contacts::NewContactInput input;
    input.displayName = take(call.args().text("displayName"));
    input.primaryDid = take(call.args().text("primaryDid"));
    // The optional fields go on as optionals, so the service can tell "not given" from an empty
    // text. Nothing here judges the trust state or the source.
    input.remotePeerDid = take(call.args().optionalText("remotePeerDid"));
    input.notes = take(call.args().optionalText("notes"));
    input.trustState = take(call.args().optionalText("trustState"));
    input.source = take(call.args().optionalText("source"));
    const auto vault = unlockedVault(*engine);
    return serviceOf(*engine).addSecureContact(vault.vaultId, vault.vaultKey, input).toJson();
  });
  addCoreCommand(table, "contacts.createPendingContactWithInvite", [engine](Call& call) {
    const std::string displayName = take(call.args().text("displayName"));
    const std::string origin = linkOriginArg(call);
    const auto vault = unlockedVault(*engine);
    const auto pending = serviceOf(*engine).createPendingContactWithInvite(vault.vaultId, vault.vaultKey,
                                                                          vault.signingKeys, displayName, origin);
    // The invite is answered beside the link that carries it, so the page can show either without
    // taking the link apart.
    return Json{{"contact", pending.contact.toJson()}, {"invite", inviteJson(pending.invite)}, {"deepLink", pending.deepLink}};
  });
  addCoreCommand(table, "contacts.buildContactInviteForContact", [engine](Call& call) {
    const std::string contactId = take(call.args().text("contactId"));
    const std::string origin = linkOriginArg(call);
    const auto vault = unlockedVault(*engine);
    // Takes the signing keys but not the vault key, unlike the creation of a pending contact.
    const auto built = serviceOf(*engine).buildContactInviteForContact(vault.vaultId, vault.signingKeys, contactId, origin);
    return Json{{"invite", inviteJson(built.invite)}, {"deepLink", built.deepLink}};
  });
  addCoreCommand(table, "contacts.acceptContactInvite", [engine](Call& call) {
    const auto invite = inviteArg(call);
    const std::string displayName = take(call.args().text("displayName"));
    const auto source = take(call.args().optionalText("source"));
    const auto vault = unlockedVault(*engine);
    // Makes a new contact, hence the required display name; the command below fills in one that
    // already exists.
    return serviceOf(*engine).acceptContactInvite(vault.vaultId, vault.vaultKey, invite, displayName, source).toJson();
  });
  // The second half of the exchange: contactId names the pending contact, and the other side's
  // invite supplies the DIDs it still lacks.
  addCoreCommand(table, "contacts.completeContactWithReciprocalInvite", [engine](Call& call) {
    const std::string contactId = take(call.args().text("contactId"));
    const auto invite = inviteArg(call);
    const auto vault = unlockedVault(*engine);
    return serviceOf(*engine)
        .completeContactWithReciprocalInvite(vault.vaultId, vault.vaultKey, contactId, invite)
        .toJson();
  });
  addCoreCommand(table, "contacts.updateSecureContactLabel", [engine](Call& call) {
    const std::string contactId = take(call.args().text("contactId"));
    const std::string displayName = take(call.args().text("displayName"));
    const auto vault = unlockedVault(*engine);
    serviceOf(*engine).updateSecureContactLabel(vault.vaultId, contactId, displayName);
    return Json(nullptr);
  });
  addCoreCommand(table, "contacts.setSecureContactTrustState", [engine](Call& call) {
    const std::string contactId = take(call.args().text("contactId"));
    const std::string trustState = take(call.args().text("trustState"));
    const auto vault = unlockedVault(*engine);
    serviceOf(*engine).setSecureContactTrustState(vault.vaultId, contactId, trustState);
    return Json(nullptr);
  });
  addCoreCommand(table, "contacts.updateSecureContactNotes", [engine](Call& call) {
    const std::string contactId = take(call.args().text("contactId"));
    const std::string notes = take(call.args().text("notes"));
    const auto vault = unlockedVault(*engine);
    // Needs the vault key, which the label and trust updates do without, because notes are stored
    // encrypted.
    serviceOf(*engine).updateSecureContactNotes(vault.vaultId, vault.vaultKey, contactId, notes);
    return Json(nullptr);
  });
  addCoreCommand(table, "contacts.removeSecureContact", [engine](Call& call) {
    const std::string contactId = take(call.args().text("contactId"));
    const auto vault = unlockedVault(*engine);
    // A refusal by the database passes through as an error; the contact, its connection and its
    // tags then stay as they were.
    serviceOf(*engine).removeSecureContact(vault.vaultId, contactId);
    return Json(nullptr);
  });
}

}  // namespace

// The three groups register different names. Each handler takes its own share of the engine, so
// the pointer passed in may end with this call.
void registerContactsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  registerReads(table, engine);
  registerListState(table, engine);
  registerWrites(table, engine);
}

}  // namespace obx::app
