// Verifies an ECDSA P-256 / SHA-256 signature (64 bytes r||s) with Web Crypto.
// Usage: node batch_signature_verify.mjs <public JWK file> <signature file> <data file>
// Prints "verified" (exit 0) or "invalid" (exit 1).
import { readFileSync } from 'node:fs';

const [jwkPath, signaturePath, dataPath] = process.argv.slice(2);
const jwk = JSON.parse(readFileSync(jwkPath, 'utf8'));
const key = await crypto.subtle.importKey('jwk', jwk, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
const ok = await crypto.subtle.verify(
  { name: 'ECDSA', hash: 'SHA-256' },
  key,
  readFileSync(signaturePath),
  readFileSync(dataPath),
);
console.log(ok ? 'verified' : 'invalid');
process.exit(ok ? 0 : 1);
