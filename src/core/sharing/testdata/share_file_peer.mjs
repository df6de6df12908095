// A second implementation of passphrase share files for interoperability tests, written from the
// byte layout alone with Node's Web Crypto:
//   share file  = "OBXS", version 2, uint32 createdAt seconds, standalone sealed box
//   sealed box  = "OBXX", version 1, flags (1 encrypted), payload kind 1, key kind 1, 16-byte salt,
//                 cipher suite 1, env flags 0, 12-byte IV, uint32 length, AES-GCM ciphertext + tag
//   key         = HKDF-SHA-256(PBKDF2-SHA-256(passphrase, salt, 100,000, 256 bits), empty salt,
//                 info "obx:share-link:aesgcm") as an AES-256-GCM key
//   plaintext   = uint8 title length, title, payload blob and attachment bundle (opaque here)
//   node share_file_peer.mjs <request.json>   request {"ops": [...]}, answer {"results": [...]}
import { readFileSync } from 'node:fs';

const subtle = globalThis.crypto.subtle;
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (text) => new Uint8Array(Buffer.from(text ?? '', 'base64'));
const utf8 = (text) => new TextEncoder().encode(text);
const u32 = (n) => new Uint8Array([(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
const rd32 = (b, o) => ((b[o] << 24) >>> 0) + (b[o + 1] << 16) + (b[o + 2] << 8) + b[o + 3];
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};

async function shareKey(passphrase, salt) {
  const base = await subtle.importKey('raw', utf8(passphrase), 'PBKDF2', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 100000 }, base, 256);
  const hkdf = await subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']);
  return subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: utf8('obx:share-link:aesgcm') },
    hkdf, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

async function seal({ passphrase, title, blob, createdAtSec }) {
  const titleBytes = utf8(title ?? '');
  const plaintext = concat(new Uint8Array([titleBytes.length]), titleBytes, unb64(blob));
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ct = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv }, await shareKey(passphrase, salt), plaintext));
  const box = concat(utf8('OBXX'), new Uint8Array([1, 1, 1, 1]), salt, new Uint8Array([1, 0]), iv, u32(ct.length), ct);
  return { file: b64(concat(utf8('OBXS'), new Uint8Array([2]), u32(createdAtSec), box)) };
}

async function open({ passphrase, file }) {
  const f = unb64(file);
  if (new TextDecoder().decode(f.subarray(0, 4)) !== 'OBXS' || f[4] !== 2) return { error: 'not a share file' };
  const box = f.subarray(9);
  if (new TextDecoder().decode(box.subarray(0, 4)) !== 'OBXX' || box[4] !== 1) return { error: 'not a standalone box' };
  const [flags, payloadKind, keyKind] = box.subarray(5, 8);
  if (flags !== 1 || keyKind !== 1) return { error: `unexpected flags ${flags} key kind ${keyKind}` };
  const salt = box.subarray(8, 24);
  if (box[24] !== 1 || box[25] !== 0) return { error: 'unexpected cipher suite or env flags' };
  const iv = box.subarray(26, 38);
  const length = rd32(box, 38);
  if (42 + length !== box.length) return { error: 'box length does not match' };
  try {
    const plain = new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv }, await shareKey(passphrase, salt), box.subarray(42)));
    return { createdAtSec: rd32(f, 5), payloadKind, title: new TextDecoder().decode(plain.subarray(1, 1 + plain[0])),
      rest: b64(plain.subarray(1 + plain[0])) };
  } catch { return { error: 'decrypt failed' }; }
}

const OPS = { seal, open };
const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = [];
for (const op of request.ops) results.push(OPS[op.op] ? await OPS[op.op](op) : { error: `unknown op ${op.op}` });
process.stdout.write(JSON.stringify({ results }));
