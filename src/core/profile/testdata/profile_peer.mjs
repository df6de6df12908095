// A second implementation of the contact profile's signed text, written from its description: the
// push's type, subject Key DID, field version in decimal and the lower-case hex SHA-256 of its fields
// as JSON with sorted keys and no white space; ECDSA P-256 / SHA-256 over the UTF-8 text, Base64 r||s.
// Request {"ops": [{"op": "verifyPush", "push": {...}, "jwk": {...}}]}; answer {"results": [...]}.
import { readFileSync } from 'node:fs';
const { subtle } = globalThis.crypto;

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const hex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
const unb64 = (text) => Uint8Array.from(Buffer.from(text, 'base64'));

async function signedText(push) {
  const sorted = {};
  for (const key of Object.keys(push.fields).sort()) sorted[key] = push.fields[key];
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(JSON.stringify(sorted)));
  return `${push.type}${push.subjectKeyDid}${push.fieldVersion}${hex(digest)}`;
}

const OPS = {
  async verifyPush({ push, jwk }) {
    const key = await subtle.importKey('jwk', jwk, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
    const text = await signedText(push);
    const valid = await subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, unb64(push.sig), new TextEncoder().encode(text));
    return { valid, text };
  },
};

const results = [];
for (const op of request.ops) results.push(OPS[op.op] ? await OPS[op.op](op) : { error: `unknown op ${op.op}` });
process.stdout.write(JSON.stringify({ results }));
