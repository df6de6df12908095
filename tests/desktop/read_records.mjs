// Reads back the records of a data folder's default vault, as the desktop tests need to check what a
// window saved: starts the program in browser mode on that folder (same environment), opens the
// default vault and prints one JSON line [{title, category, payload}].
// Usage: node read_records.mjs <obx-vault binary>   (OBX_DATA_DIR etc. come from the environment)
import { spawn } from 'node:child_process';

const binary = process.argv[2];
const env = { ...process.env, DISPLAY: '', OBX_TEST_GRANT_ENGINE_COMMANDS: 'assets.decryptAssetPayload' };
const child = spawn(binary, ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
let output = '';
const address = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`no address within 30 s:\n${output}`)), 30_000);
  child.stdout.setEncoding('utf8').on('data', (chunk) => {
    output += chunk;
    const match = /obx-vault serving (http:\/\/127\.0\.0\.1:\d+\/)#token=([^\s]+)/.exec(output);
    if (match) {
      clearTimeout(timer);
      resolve({ origin: match[1], token: match[2] });
    }
  });
  child.stderr.setEncoding('utf8').on('data', (chunk) => (output += chunk));
  child.on('exit', (code) => reject(new Error(`exited ${code}:\n${output}`)));
});

async function invoke(cmd, args = {}) {
  const response = await fetch(new URL('/ipc/invoke', address.origin), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${address.token}` },
    body: JSON.stringify({ cmd, args }),
  });
  const answer = JSON.parse(await response.text());
  if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer.error)}`);
  return answer.result;
}

try {
  const profiles = await invoke('vaults.getVaultProfiles');
  const vault = profiles.find((p) => p.vaultKind === 'default') ?? profiles[0];
  await invoke('vaults.openDefaultVault', { vaultId: vault.id });
  const rows = await invoke('assets.listAssetItemsPage', { limit: 100 });
  const records = [];
  for (const row of rows) records.push({ title: row.title, category: row.category, payload: await invoke('assets.decryptAssetPayload', { id: row.id }) });
  console.log(JSON.stringify(records));
} finally {
  child.kill('SIGTERM');
}
process.exit(0);
