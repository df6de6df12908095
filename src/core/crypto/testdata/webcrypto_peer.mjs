// A second implementation for interoperability tests: performs the operations of a JSON request
// with Node's Web Crypto and prints the results as JSON. Binary values are standard Base64.
//   node webcrypto_peer.mjs <request.json>
// The request is {"ops": [{"op": "...", ...}]}; the answer is {"results": [...]} in the same order.
// Box and chunk-frame operations follow the vault's byte formats independently of the C++ code.
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

const subtle = globalThis.crypto.subtle;
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (text) => new Uint8Array(Buffer.from(text ?? '', 'base64'));
const utf8 = (text) => new TextEncoder().encode(text);
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
const u16 = (n) => new Uint8Array([(n >> 8) & 255, n & 255]);
const u32 = (n) => new Uint8Array([(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
const le32 = (n) => new Uint8Array([n & 255, (n >>> 8) & 255, (n >>> 16) & 255, (n >>> 24) & 255]);

const ecdsa = { name: 'ECDSA', namedCurve: 'P-256' };
const ecdh = { name: 'ECDH', namedCurve: 'P-256' };
// The same key material may serve ECDSA and ECDH, so the usages recorded in a JWK are dropped.
const importJwk = (jwk, alg, usages) => {
  const { key_ops: _ops, ext: _ext, ...material } = jwk;
  return subtle.importKey('jwk', material, alg, true, usages);
};
const aesKey = (raw, usages = ['encrypt', 'decrypt']) => subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, usages);

async function passphraseKey(passphrase, salt, label) {
  const base = await subtle.importKey('raw', utf8(passphrase), 'PBKDF2', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 100000 }, base, 256);
  const hk = await subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']);
  return subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: utf8(label) }, hk,
    { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

const LABELS = { 1: 'obx:share-link:aesgcm', 3: 'obx:transport:aesgcm' };
const MAGIC = utf8('OBXX');

async function sealBox(o) {
  const keyKind = o.keyKind ?? 0;
  const encrypted = !!o.encrypt || keyKind !== 0;
  const signed = !!o.signJwk;
  const salt = (keyKind === 1 || keyKind === 3) ? (o.salt ? unb64(o.salt) : crypto.getRandomValues(new Uint8Array(16))) : new Uint8Array(0);
  const header = concat(o.embedded ? new Uint8Array(0) : concat(MAGIC, new Uint8Array([1])),
    new Uint8Array([(encrypted ? 1 : 0) | (signed ? 2 : 0), o.payloadKind, keyKind]), salt);
  const payload = unb64(o.payload);
  const plainInner = concat(u32(payload.length), payload);
  let sigBlock = new Uint8Array(0);
  if (signed) {
    const key = await importJwk(o.signJwk, ecdsa, ['sign']);
    const sig = new Uint8Array(await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key, concat(header, plainInner)));
    const did = utf8(o.senderKeyDid);
    sigBlock = concat(new Uint8Array([1]), u16(did.length), did, u16(sig.length), sig);
  }
  let inner = plainInner;
  if (encrypted) {
    const key = o.passphrase !== undefined ? await passphraseKey(o.passphrase, salt, LABELS[keyKind]) : await aesKey(unb64(o.key));
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const ct = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv }, key, payload));
    inner = concat(new Uint8Array([1, 0]), iv, u32(ct.length), ct);
  }
  return concat(header, inner, sigBlock);
}

function parseBox(bytes) {
  let p = 0;
  const need = (n) => { if (p + n > bytes.length) throw new Error('Unexpected end of payload blob.'); };
  const rd32 = () => { need(4); const v = ((bytes[p] << 24) >>> 0) + (bytes[p + 1] << 16) + (bytes[p + 2] << 8) + bytes[p + 3]; p += 4; return v; };
  const rd16 = () => { need(2); const v = (bytes[p] << 8) | bytes[p + 1]; p += 2; return v; };
  const take = (n) => { need(n); const v = bytes.subarray(p, p + n); p += n; return v; };
  let standalone = false;
  if (bytes.length >= 4 && bytes[0] === 0x4f && bytes[1] === 0x42 && bytes[2] === 0x58 && bytes[3] === 0x58) {
    standalone = true; p = 4;
    if (take(1)[0] !== 1) throw new Error('Unsupported CbfBox version.');
  }
  const [boxFlags, payloadKind, keyKind] = take(3);
  const salt = (keyKind === 1 || keyKind === 3) ? take(16) : new Uint8Array(0);
  const innerStart = p;
  const box = { standalone, boxFlags, payloadKind, keyKind, salt, encrypted: !!(boxFlags & 1) };
  if (box.encrypted) {
    const [suite, envFlags] = take(2);
    if (suite !== 1) throw new Error(`Unsupported cipherSuite ${suite}.`);
    box.envFlags = envFlags; box.iv = take(12); box.data = take(rd32());
  } else {
    box.data = take(rd32());
  }
  box.headerPrefix = bytes.subarray(0, innerStart);
  box.signedBytes = bytes.subarray(0, p);
  if (boxFlags & 2) {
    if (take(1)[0] !== 1) throw new Error('Unsupported sigSuite.');
    box.senderKeyDid = new TextDecoder().decode(take(rd16()));
    box.signature = take(rd16());
  }
  return box;
}

async function openBox(o) {
  const box = parseBox(unb64(o.box));
  let payload = box.data;
  if (box.encrypted) {
    let key;
    if (box.keyKind === 1 || box.keyKind === 3) key = await passphraseKey(o.passphrase, box.salt, LABELS[box.keyKind]);
    else key = await aesKey(unb64(o.key));
    payload = new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv: box.iv }, key, box.data));
    if (box.envFlags & 1) payload = new Uint8Array(execFileSync('zstd', ['-d', '-c', '-q'], { input: payload }));
  }
  return { payloadKind: box.payloadKind, payload: b64(payload), senderKeyDid: box.senderKeyDid ?? null,
    salt: box.salt.length ? b64(box.salt) : null, compressed: !!(box.envFlags & 1) };
}

async function verifyBox(o) {
  const box = parseBox(unb64(o.box));
  if (!box.signature) return { valid: false };
  let data = box.signedBytes;
  if (box.encrypted) {
    if (o.artifact === undefined) return { valid: false };
    const artifact = unb64(o.artifact);
    data = concat(box.headerPrefix, u32(artifact.length), artifact);
  }
  const key = await importJwk(o.publicJwk, ecdsa, ['verify']);
  return { valid: await subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, box.signature, data), senderKeyDid: box.senderKeyDid };
}

const refBytes = (refId) => new Uint8Array(Buffer.from(refId.replace(/-/g, ''), 'hex'));
const chunkAad = (ref, index, count) => concat(ref, le32(index), le32(count));

const OPS = {
  async generate({ algorithm }) {
    const alg = algorithm === 'P-256' ? ecdsa : { name: algorithm };
    const usages = algorithm === 'X25519' ? ['deriveBits'] : ['sign', 'verify'];
    const pair = await subtle.generateKey(alg, true, usages);
    const out = { privateJwk: await subtle.exportKey('jwk', pair.privateKey), publicJwk: await subtle.exportKey('jwk', pair.publicKey) };
    if (algorithm === 'P-256') out.raw = b64(new Uint8Array(await subtle.exportKey('raw', pair.publicKey)));
    out.spki = b64(new Uint8Array(await subtle.exportKey('spki', pair.publicKey)));
    out.pkcs8 = b64(new Uint8Array(await subtle.exportKey('pkcs8', pair.privateKey)));
    return out;
  },
  async ecdsaSign({ jwk, data }) {
    const key = await importJwk(jwk, ecdsa, ['sign']);
    return { signature: b64(new Uint8Array(await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key, unb64(data)))) };
  },
  async ecdsaVerify({ jwk, raw, data, signature }) {
    const key = raw ? await subtle.importKey('raw', unb64(raw), ecdsa, true, ['verify']) : await importJwk(jwk, ecdsa, ['verify']);
    return { valid: await subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, unb64(signature), unb64(data)) };
  },
  async ecdh({ privateJwk, publicJwk }) {
    const priv = await importJwk(privateJwk, ecdh, ['deriveBits']);
    const pub = await importJwk(publicJwk, ecdh, []);
    return { bits: b64(new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: pub }, priv, 256))) };
  },
  async x25519({ privateJwk, publicJwk }) {
    const priv = await importJwk(privateJwk, { name: 'X25519' }, ['deriveBits']);
    const pub = await importJwk(publicJwk, { name: 'X25519' }, []);
    return { bits: b64(new Uint8Array(await subtle.deriveBits({ name: 'X25519', public: pub }, priv, 256))) };
  },
  async ed25519Sign({ jwk, data }) {
    const key = await importJwk(jwk, { name: 'Ed25519' }, ['sign']);
    return { signature: b64(new Uint8Array(await subtle.sign({ name: 'Ed25519' }, key, unb64(data)))) };
  },
  async ed25519Verify({ jwk, data, signature }) {
    const key = await importJwk(jwk, { name: 'Ed25519' }, ['verify']);
    return { valid: await subtle.verify({ name: 'Ed25519' }, key, unb64(signature), unb64(data)) };
  },
  async aesGcmEncrypt({ key, iv, data, aad }) {
    const params = { name: 'AES-GCM', iv: unb64(iv), ...(aad ? { additionalData: unb64(aad) } : {}) };
    return { ciphertext: b64(new Uint8Array(await subtle.encrypt(params, await aesKey(unb64(key)), unb64(data)))) };
  },
  async aesGcmDecrypt({ key, iv, ciphertext, aad }) {
    const params = { name: 'AES-GCM', iv: unb64(iv), ...(aad ? { additionalData: unb64(aad) } : {}) };
    try {
      return { plaintext: b64(new Uint8Array(await subtle.decrypt(params, await aesKey(unb64(key)), unb64(ciphertext)))) };
    } catch { return { error: 'decrypt failed' }; }
  },
  async hkdf({ ikm, salt, info, length }) {
    const k = await subtle.importKey('raw', unb64(ikm), 'HKDF', false, ['deriveBits']);
    return { okm: b64(new Uint8Array(await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: unb64(salt), info: unb64(info) }, k, length * 8))) };
  },
  async pbkdf2({ password, salt, iterations, length }) {
    const k = await subtle.importKey('raw', unb64(password), 'PBKDF2', false, ['deriveBits']);
    return { dk: b64(new Uint8Array(await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: unb64(salt), iterations }, k, length * 8))) };
  },
  async sha256({ data }) { return { digest: b64(new Uint8Array(await subtle.digest('SHA-256', unb64(data)))) }; },
  async boxSeal(o) { return { box: b64(await sealBox(o)) }; },
  async boxOpen(o) { try { return await openBox(o); } catch (e) { return { error: String(e.message ?? e) }; } },
  async boxVerify(o) { return verifyBox(o); },
  async chunkEncrypt({ key, refId, index, count, data }) {
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const ref = refBytes(refId);
    const ct = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: chunkAad(ref, index, count) }, await aesKey(unb64(key)), unb64(data)));
    return { frame: b64(concat(utf8('NB'), new Uint8Array([1]), ref, le32(index), le32(count), iv, ct)) };
  },
  async chunkDecrypt({ key, frame }) {
    const f = unb64(frame);
    if (f[0] !== 0x4e || f[1] !== 0x42 || f[2] !== 1) return { error: 'bad frame' };
    const dv = new DataView(f.buffer, f.byteOffset, f.byteLength);
    const aad = concat(f.subarray(3, 19), le32(dv.getUint32(19, true)), le32(dv.getUint32(23, true)));
    try {
      const pt = await subtle.decrypt({ name: 'AES-GCM', iv: f.subarray(27, 39), additionalData: aad }, await aesKey(unb64(key)), f.subarray(39));
      return { plaintext: b64(new Uint8Array(pt)), index: dv.getUint32(19, true), count: dv.getUint32(23, true) };
    } catch { return { error: 'decrypt failed' }; }
  },
};

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = [];
for (const op of request.ops) {
  const fn = OPS[op.op];
  results.push(fn ? await fn(op) : { error: `unknown op ${op.op}` });
}
process.stdout.write(JSON.stringify({ results }));
