// A second implementation of ".obxlegacy" files for interoperability tests, written from the format
// alone with Node's Web Crypto and JSON:
//   file     = {version 1, format "obx-share", kind "legacy", releaseNotBeforeAt, createdAt, ciphertext,
//              iv, saltHex, kdf {iterations 100000, hash "SHA-256", info "obx:share-link:aesgcm"}},
//              written as JSON.stringify(file, null, 2)
//   key      = HKDF-SHA-256(PBKDF2-SHA-256(passphrase, salt, 100,000, 256 bits), empty salt, the info)
//   contents = AES-256-GCM of JSON.stringify(package)
//   node legacy_file_peer.mjs <request.json>   request {"ops": [...]}, answer {"results": [...]}
import { readFileSync } from 'node:fs';

const subtle = globalThis.crypto.subtle;
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (text) => new Uint8Array(Buffer.from(text ?? '', 'base64'));
const utf8 = (text) => new TextEncoder().encode(text);
const hex = (bytes) => Buffer.from(bytes).toString('hex');

async function legacyKey(passphrase, salt) {
  const base = await subtle.importKey('raw', utf8(passphrase), 'PBKDF2', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 100000 }, base, 256);
  const hkdf = await subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']);
  return subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: utf8('obx:share-link:aesgcm') },
    hkdf, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

async function build({ passphrase, pkg, releaseNotBeforeAt, createdAt }) {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ct = await subtle.encrypt({ name: 'AES-GCM', iv }, await legacyKey(passphrase, salt), utf8(JSON.stringify(pkg)));
  const file = {
    version: 1, format: 'obx-share', kind: 'legacy', releaseNotBeforeAt, createdAt,
    ciphertext: b64(new Uint8Array(ct)), iv: b64(iv), saltHex: hex(salt),
    kdf: { iterations: 100000, hash: 'SHA-256', info: 'obx:share-link:aesgcm' },
  };
  return { text: JSON.stringify(file, null, 2) };
}

async function open({ passphrase, text }) {
  const file = JSON.parse(text);
  const salt = new Uint8Array(Buffer.from(file.saltHex, 'hex'));
  try {
    const plain = await subtle.decrypt({ name: 'AES-GCM', iv: unb64(file.iv) }, await legacyKey(passphrase, salt),
      unb64(file.ciphertext));
    const plainText = new TextDecoder().decode(plain);
    return { pkg: JSON.parse(plainText), plainText, sameText: JSON.stringify(file, null, 2) === text };
  } catch {
    return { error: 'decrypt failed' };
  }
}

const { ops } = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = [];
for (const op of ops) results.push(op.op === 'build' ? await build(op) : await open(op));
process.stdout.write(JSON.stringify({ results }));
