// Drawing a text as a QR code: error correction "low", 4 pixels a module, as a GIF data address.
// A text whose message frame is longer than a nearby frame may carry (1,536 bytes) is not drawn: such
// a code would be too dense to read from a screen.

import qrcode from 'qrcode-generator';

export const QR_SCALE = 4;
export const QR_MARGIN = 4;
export const MAX_QR_FRAME_BYTES = 1536;

const utf8 = new TextEncoder();

function encoded(text: string) {
  const code = qrcode(0, 'L');
  // Byte mode over the text's UTF-8 bytes (the library's own conversion keeps only the low byte).
  code.addData(String.fromCharCode(...utf8.encode(text)), 'Byte');
  code.make();
  return code;
}

// The byte length of the message frame a link's `m` parameter carries (Base64url, padding optional),
// or null when the text carries none.
export function messageFrameBytes(text: string): number | null {
  let m: string | null = null;
  try {
    m = new URL(text).searchParams.get('m');
  } catch {
    return null;
  }
  if (!m || !/^[A-Za-z0-9_-]+=*$/.test(m)) return null;
  const chars = m.replace(/=+$/, '').length;
  return Math.floor((chars * 3) / 4);
}

export function canEncodeQr(text: string): boolean {
  const payload = text.trim();
  if (!payload) return false;
  const frame = messageFrameBytes(payload);
  if (frame !== null && frame > MAX_QR_FRAME_BYTES) return false;
  try {
    encoded(payload);
    return true;
  } catch {
    return false;
  }
}

// The GIF data address of the code, or null when the text cannot be drawn.
export function qrGifDataUrl(text: string): string | null {
  if (!canEncodeQr(text)) return null;
  return encoded(text.trim()).createDataURL(QR_SCALE, QR_MARGIN);
}
