// How a catalogue entry's publisher is shown: a DID up to 20 characters as it is, a longer one by its
// first 12 characters, "…" and its last 6.
export function shortPublisherDid(did: string): string {
  return did.length <= 20 ? did : `${did.slice(0, 12)}…${did.slice(-6)}`;
}
