// The one-way sound hand-off: a message link played once as high-frequency sound, and the receive
// page's listener. The engine plays and captures; the page hears the listener's level and outcome
// ("nearby-sound") and decides what the outcome says.

import { invoke, listen, type Unlisten } from '$lib/bridge';
import { messageFrameBytes } from '$lib/qr/encode';
import { COMMANDS } from '$lib/vault/engine';

export const NEARBY_SOUND_EVENT = 'nearby-sound';
export const MSG_AUDIO_MIN_BYTES = 8;
export const MSG_AUDIO_MAX_BYTES = 1536;

export const isMsgAudioWireSize = (bytes: number) => bytes >= MSG_AUDIO_MIN_BYTES && bytes <= MSG_AUDIO_MAX_BYTES;
// A link whose message may go by sound.
export function linkFitsMsgAudio(link: string): boolean {
  const bytes = messageFrameBytes(link.trim());
  return bytes !== null && isMsgAudioWireSize(bytes);
}
// True for a text without a message, or with one of at most 1,536 bytes.
export function fitsMsgAudio(text: string): boolean {
  const bytes = messageFrameBytes(text.trim());
  return bytes === null || bytes <= MSG_AUDIO_MAX_BYTES;
}

export type ListenOutcome = 'wire' | 'size' | 'version' | 'timeout' | 'mic_denied' | 'cancelled';
export type SoundEvent = { type: 'level'; level: number } | { type: 'result'; outcome: ListenOutcome; m?: string };

// The text a listening outcome shows (null: hand the message to the receive page).
export function listenErrorKey(outcome: ListenOutcome): string | null {
  switch (outcome) {
    case 'timeout':
      return 'receive.sound.timeout';
    case 'version':
      return 'receive.sound.pxpSecureChannelRequired';
    case 'size':
      return 'receive.sound.unrecognized';
    case 'mic_denied':
      return 'receive.sound.micDenied';
    default:
      return null;
  }
}

export const soundApi = {
  play: (link: string) => invoke<null>(COMMANDS.nearbyPlaySoundHandoff, { link }),
  stop: () => invoke<null>(COMMANDS.nearbyStopSoundHandoff),
  startListening: () => invoke<null>(COMMANDS.nearbyStartSoundListening),
  stopListening: () => invoke<null>(COMMANDS.nearbyStopSoundListening),
};

export const listenSoundEvents = (fn: (event: SoundEvent) => void): Promise<Unlisten> => listen<SoundEvent>(NEARBY_SOUND_EVENT, fn);
