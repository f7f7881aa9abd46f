// Checks a tpm attestation object with @simplewebauthn/server's TPM verifier.
// usage: node verify-tpm.mjs OBJECT_BASE64 CLIENT_DATA_HASH_HEX ROOT_PEM_FILE
// Prints "verified" and exits 0, or prints the verifier's reason and exits 1.
import { readFileSync } from 'node:fs';

const base = new URL('./node_modules/@simplewebauthn/server/esm/', import.meta.url);
const { verifyAttestationTPM } = await import(
  new URL('registration/verifications/tpm/verifyAttestationTPM.js', base));
const { decodeAttestationObject } = await import(
  new URL('helpers/decodeAttestationObject.js', base));
const { parseAuthenticatorData } = await import(
  new URL('helpers/parseAuthenticatorData.js', base));

const [objectBase64, clientDataHashHex, rootFile] = process.argv.slice(2);
try {
  const decoded = decodeAttestationObject(new Uint8Array(Buffer.from(objectBase64, 'base64')));
  const authData = decoded.get('authData');
  const parsed = parseAuthenticatorData(authData);
  const ok = await verifyAttestationTPM({
    aaguid: parsed.aaguid,
    attStmt: decoded.get('attStmt'),
    authData,
    credentialPublicKey: parsed.credentialPublicKey,
    clientDataHash: new Uint8Array(Buffer.from(clientDataHashHex, 'hex')),
    rootCertificates: [readFileSync(rootFile, 'utf8')],
  });
  console.log(ok ? 'verified' : 'signature does not verify');
  process.exit(ok ? 0 : 1);
} catch (err) {
  console.log(err.message);
  process.exit(1);
}
