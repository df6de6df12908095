// Crash safety of the vaults: obx-vault --serve on a temporary data folder, killed with SIGKILL at a
// random moment while it creates, renames, re-keys, deletes or provisions a vault, or while it
// creates, updates or deletes a record, takes a tag off one or removes a contact. The first request
// after every restart unlocks a vault, with no wait; then the index, the database files and the
// credential store must agree, every listed vault must open with its password and with no other, and
// the sync bookkeeping in every vault database (read with the sqlite3 tool) must match the changes
// that committed: each deletion has its tombstones, each saved record its local-edit mark, and no
// bookkeeping row exists without its change.
//
// A fixed number of rounds (OBX_CRASH_ROUNDS, default 20) and a time limit for the whole run; the
// random moments come from a seeded generator (OBX_CRASH_SEED to replay), and the seed is printed
// with every failure. Runs inside its own D-Bus session and keyring (scripts/with-session), so every
// secret in the store is one this run made. Loopback only.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

const binary = process.env.OBX_BIN;
const identifier = process.env.OBX_APP_IDENTIFIER;
const rounds = Number(process.env.OBX_CRASH_ROUNDS ?? 20);
const seed = Number(process.env.OBX_CRASH_SEED ?? Math.floor(Math.random() * 2 ** 31));
// Under ctest's 600 s; the record rounds each unlock their vault first, and the first round of every
// kind runs to its end.
const timeLimitMs = Number(process.env.OBX_CRASH_TIME_LIMIT_MS ?? 540_000);
const INCORRECT = 'Incorrect master password.';

if (!binary || !identifier) {
  console.error('OBX_BIN and OBX_APP_IDENTIFIER must name the program and its application identifier');
  process.exit(2);
}

// mulberry32: small, seedable, the same sequence on every machine.
function generator(state) {
  return () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = generator(seed);
const pick = (list) => list[Math.floor(random() * list.length)];
function pickWeighted(list) {
  let left = random() * list.reduce((sum, item) => sum + (item.weight ?? 1), 0);
  for (const item of list) {
    left -= item.weight ?? 1;
    if (left < 0) return item;
  }
  return list[list.length - 1];
}

class CrashTestFailure extends Error {}
function check(condition, message) {
  if (!condition) throw new CrashTestFailure(message);
}

function start(dataDir) {
  const child = spawn(binary, ['--serve'], {
    // The page has no password-change screen yet: the run grants itself that one engine command.
    env: {
      ...process.env,
      OBX_DATA_DIR: dataDir,
      XDG_DATA_HOME: dataDir,
      DISPLAY: '',
      OBX_TEST_GRANT_ENGINE_COMMANDS:
        'session.changeMasterPassword,contacts.createPendingContactWithInvite,contacts.removeSecureContact',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const address = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new CrashTestFailure(`no address within 60 s:\n${output}`)), 60_000);
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      output += chunk;
      const match = /obx-vault serving (http:\/\/127\.0\.0\.1:\d+\/)#token=([^\s]+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ origin: match[1], token: match[2] });
      }
    });
    child.stderr.setEncoding('utf8').on('data', (chunk) => {
      output += chunk;
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new CrashTestFailure(`obx-vault exited (${code}) before serving:\n${output}`));
    });
  });
  return { child, address, exited, log: () => output };
}

async function kill(server) {
  if (server.child.exitCode === null && server.child.signalCode === null) server.child.kill('SIGKILL');
  await server.exited;
}

// {ok, result, message}; a dropped connection (the kill) reads as {ok: false, dropped: true}.
async function invoke(address, cmd, args = {}) {
  let response;
  try {
    response = await fetch(new URL('ipc/invoke', address.origin), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${address.token}` },
      body: JSON.stringify({ cmd, args }),
    });
  } catch {
    return { ok: false, dropped: true };
  }
  const answer = await response.json();
  if (answer.ok) return { ok: true, result: answer.result };
  const error = answer.error;
  return { ok: false, message: typeof error === 'string' ? error : (error?.message ?? JSON.stringify(error)) };
}

async function must(address, cmd, args) {
  const answer = await invoke(address, cmd, args);
  check(answer.ok, `${cmd} failed: ${answer.message ?? 'connection dropped'}`);
  return answer.result;
}

// What the run knows: the passwords that may open each vault (two while a change was cut short),
// creations whose answer never came (found again by their name), and the vault that the next
// start unlocks before anything else (null: none known to be listed).
const model = { passwords: new Map(), unanswered: [], unlockFirst: null, removal: null };

// What the sqlite3 tool prints for `sql` on a vault's database (it must be installed: a missing tool
// fails the run).
function sqlite(dataDir, vaultId, sql) {
  const run = spawnSync('sqlite3', [path.join(dataDir, 'obx', 'vaults', `${vaultId}.db`), sql], { encoding: 'utf8' });
  check(!run.error && run.status === 0, `sqlite3 could not read ${vaultId}: ${run.error?.message ?? run.stderr}`);
  return run.stdout.trim();
}

// Each query counts what must not exist. Nothing in this run delivers a batch, so no pending
// tombstone ever leaves.
const BOOKKEEPING_FAULTS = {
  'a pending tombstone whose entity is still there': `SELECT COUNT(*) FROM sync_pending_tombstones p WHERE
     (p.kind = 'item' AND EXISTS (SELECT 1 FROM asset_items i WHERE i.id = p.entity_id)) OR
     (p.kind = 'contact' AND EXISTS (SELECT 1 FROM secure_contacts c WHERE c.id = p.entity_id)) OR
     (p.kind = 'tag_assignment' AND EXISTS (SELECT 1 FROM vault_tag_assignments a
        WHERE a.tag_id || ':' || a.entity_type || ':' || a.entity_id = p.entity_id AND a.assigned_at <= p.deleted_at))`,
  'an entity tombstone without its pending tombstone': `SELECT COUNT(*) FROM replica_entity_tombstones e
     WHERE NOT EXISTS (SELECT 1 FROM sync_pending_tombstones p WHERE p.kind = e.entity_type AND p.entity_id = e.entity_id
       AND p.deleted_at = e.max_deleted_at)`,
  'an updated record without its local-edit mark': `SELECT COUNT(*) FROM asset_items i WHERE i.tit LIKE 'Updated %'
     AND NOT EXISTS (SELECT 1 FROM sync_local_edits e WHERE e.item_id = i.id AND e.edited_at = i.uat)`,
  'a local-edit mark newer than its record': `SELECT COUNT(*) FROM sync_local_edits e JOIN asset_items i ON i.id = e.item_id
     WHERE e.edited_at > i.uat`,
  'changes without a push due': `SELECT COUNT(*) FROM asset_items WHERE NOT EXISTS
     (SELECT 1 FROM sync_change_record WHERE push_due = 1)`,
};

function checkBookkeeping(dataDir, ids, round) {
  for (const id of ids) {
    for (const [fault, sql] of Object.entries(BOOKKEEPING_FAULTS)) {
      const found = sqlite(dataDir, id, sql);
      check(found === '0', `round ${round}: ${id}: ${fault} (${found})`);
    }
  }
  // The removal the last round was cut in: gone means recorded, there means not recorded.
  const removal = model.removal;
  model.removal = null;
  if (!removal || !ids.has(removal.vaultId)) return;
  const still = sqlite(dataDir, removal.vaultId, removal.exists);
  const recorded = sqlite(dataDir, removal.vaultId, `SELECT COUNT(*) FROM sync_pending_tombstones p
     JOIN replica_entity_tombstones e ON e.entity_type = p.kind AND e.entity_id = p.entity_id
     WHERE p.kind = '${removal.kind}' AND p.entity_id = '${removal.entityId}'`);
  check(still === '0' ? recorded === '1' : recorded === '0',
    `round ${round}: ${removal.kind} ${removal.entityId}: ${still === '0' ? 'removed without' : 'kept with'} its tombstones`);
}

// The accounts of every silent device secret in this run's keyring (secret-tool prints the
// attributes on its error stream).
function secretAccounts() {
  const search = spawnSync('secret-tool', ['search', '--all', 'service', `${identifier}.silent-device-secret`], {
    encoding: 'utf8',
  });
  check(!search.error, `secret-tool could not run: ${search.error?.message}`);
  const text = `${search.stdout}\n${search.stderr}`;
  return [...text.matchAll(/^attribute\.account = (.*)$/gm)].map((m) => m[1]);
}

async function readIndex(dataDir) {
  const text = await readFile(path.join(dataDir, 'obx', 'local-vault-index.json'), 'utf8').catch(() => '');
  return JSON.parse(text || '{}');
}

// The very first request after a restart is an unlock, as a user who reopens the program at once
// sends it: it must open the vault with exactly one of its candidate passwords and refuse the
// others as incorrect, never answer with a state the start has not settled yet.
async function unlockRightAfterRestart(address, round) {
  const target = model.unlockFirst;
  if (!target) return;
  let opened = 0;
  if (target.kind === 'default') {
    const answer = await invoke(address, 'vaults.openDefaultVault', { vaultId: target.id });
    check(answer.ok, `round ${round}: the first open of default vault ${target.id} after the restart failed: ${answer.message}`);
    opened = 1;
  } else {
    for (const password of model.passwords.get(target.id) ?? []) {
      const answer = await invoke(address, 'session.unlockThresholdVault', { vaultId: target.id, masterPassword: password });
      if (answer.ok) opened += 1;
      else check(answer.message === INCORRECT, `round ${round}: the first unlock of ${target.id} after the restart answered ${answer.message}`);
    }
  }
  check(opened === 1, `round ${round}: the first unlock of ${target.id} after the restart opened it with ${opened} passwords`);
  await must(address, 'session.lock', {});
}

async function checkAfterRestart(dataDir, address, round) {
  // As the page boots, at once: the engine settles interrupted work and starts its storage before it
  // answers anything, so the first answer already finds no mark and no temporary database left.
  const listed = await must(address, 'vaults.getVaultProfiles', {});
  const ids = new Set(listed.map((p) => p.id));

  const index = await readIndex(dataDir);
  for (const [id, entry] of Object.entries(index)) {
    check(entry.pendingOperation === undefined, `round ${round}: entry ${id} still marked ${entry.pendingOperation}`);
    check(ids.has(id), `round ${round}: index entry ${id} is not listed`);
  }
  check(Object.keys(index).length === ids.size, `round ${round}: listed ${ids.size}, index ${Object.keys(index).length}`);

  const files = await readdir(path.join(dataDir, 'obx', 'vaults')).catch(() => []);
  for (const name of files) {
    check(!name.includes('.db-creating'), `round ${round}: temporary database ${name} left behind`);
    const match = /^(.+)\.db(-wal|-shm|-journal|-writer-lock)?$/.exec(name);
    if (match) check(ids.has(match[1]), `round ${round}: file ${name} belongs to no listed vault`);
  }
  for (const id of ids) check(files.includes(`${id}.db`), `round ${round}: listed vault ${id} has no database file`);

  const accounts = secretAccounts();
  for (const account of accounts) {
    const id = /(v1[1-9A-HJ-NP-Za-km-z]+)/.exec(account)?.[1];
    check(id && ids.has(id), `round ${round}: device secret ${account} belongs to no listed vault`);
  }
  // Every vault of this desktop keeps its device secret in the store (and so the search sees them).
  for (const id of ids) check(accounts.some((a) => a.includes(id)), `round ${round}: no device secret of ${id} found`);

  for (const profile of listed) {
    const wrong = await invoke(address, 'session.unlockThresholdVault', {
      vaultId: profile.id,
      masterPassword: `wrong-${round}`,
    });
    check(!wrong.ok && wrong.message === INCORRECT, `round ${round}: ${profile.id} answered a wrong password with ${JSON.stringify(wrong)}`);
    if (profile.vaultKind === 'default') {
      await must(address, 'vaults.openDefaultVault', { vaultId: profile.id });
    } else {
      let candidates = model.passwords.get(profile.id);
      if (!candidates) {
        const created = model.unanswered.find((c) => c.name === profile.displayName);
        check(created, `round ${round}: listed vault ${profile.id} (${profile.displayName}) was never created by this run`);
        candidates = [created.password];
      }
      const opening = [];
      for (const password of candidates) {
        const answer = await invoke(address, 'session.unlockThresholdVault', { vaultId: profile.id, masterPassword: password });
        if (answer.ok) opening.push(password);
        else check(answer.message === INCORRECT, `round ${round}: ${profile.id}: ${answer.message}`);
      }
      check(opening.length === 1, `round ${round}: ${profile.id} opened with ${opening.length} of its candidate passwords`);
      model.passwords.set(profile.id, opening);
    }
    await must(address, 'session.lock', {});
  }
  for (const id of [...model.passwords.keys()]) if (!ids.has(id)) model.passwords.delete(id);
  model.unanswered = [];
  checkBookkeeping(dataDir, ids, round);
  return listed;
}

// Each operation starts its request and answers a promise of its answer; `prepare` runs first and
// is never interrupted.
function operations(listed, round) {
  const passwordVaults = listed.filter((p) => p.vaultKind !== 'default' && model.passwords.has(p.id));
  const ops = [];
  if (listed.length === 0) {
    ops.push({ name: 'provision', run: (a) => invoke(a, 'vaults.ensureDefaultVaultProvision', { url: '/' }) });
    return ops;
  }
  if (listed.length < 4) {
    ops.push({
      name: 'create',
      weight: 3,
      run: async (a) => {
        const name = `Vault ${round}`;
        const password = `pw-${round}-${Math.floor(random() * 1e9)}`;
        model.unanswered.push({ name, password });
        const answer = await invoke(a, 'session.createThresholdVaultWithPassword', { displayName: name, masterPassword: password });
        if (answer.ok) model.passwords.set(answer.result.vaultId, [password]);
        return answer;
      },
    });
  }
  if (passwordVaults.length > 0) {
    const target = pick(passwordVaults);
    ops.push({
      name: 'rename',
      target: target.id,
      weight: 2,
      run: (a) => invoke(a, 'vaults.renameLocalVaultDisplayName', { vaultId: target.id, name: `Renamed ${round}` }),
    });
    ops.push({
      name: 'change password',
      target: target.id,
      weight: 3,
      prepare: (a) => must(a, 'session.unlockThresholdVault', { vaultId: target.id, masterPassword: model.passwords.get(target.id)[0] }),
      run: async (a) => {
        const current = model.passwords.get(target.id)[0];
        const next = `pw-${round}-changed`;
        model.passwords.set(target.id, [current, next]);
        const answer = await invoke(a, 'session.changeMasterPassword', { vaultId: target.id, currentPassword: current, newPassword: next });
        if (answer.ok) model.passwords.set(target.id, [next]);
        return answer;
      },
    });
  }
  if (passwordVaults.length > 0) ops.push(...recordOperations(pick(passwordVaults), round));
  const victim = pick(listed);
  ops.push({
    name: 'delete',
    victim: victim.id,
    weight: listed.length > 1 ? 2 : 1,
    run: (a) => invoke(a, 'vaults.deleteLocalVault', { vaultId: victim.id }),
  });
  return ops;
}

// Changes of records inside one unlocked vault; `prepare` unlocks it and makes what the change works
// on, `run` is the change the kill may cut.
function recordOperations(vault, round) {
  const unlock = (a) => must(a, 'session.unlockThresholdVault', { vaultId: vault.id, masterPassword: model.passwords.get(vault.id)[0] });
  const newItem = async (a) => (await must(a, 'assets.createAssetItem', { category: 'note', title: `Item ${round}`, payload: {} })).id;
  const state = {};
  const base = { target: vault.id, weight: 1 };
  return [
    { ...base, name: 'record create', prepare: unlock,
      run: (a) => invoke(a, 'assets.createAssetItem', { category: 'note', title: `Created ${round}`, payload: {} }) },
    { ...base, name: 'record update',
      prepare: async (a) => { await unlock(a); state.item = await newItem(a); },
      run: (a) => invoke(a, 'assets.updateAssetItem', { id: state.item, patch: { title: `Updated ${round}` } }) },
    { ...base, name: 'record delete',
      prepare: async (a) => {
        await unlock(a);
        state.item = await newItem(a);
        await must(a, 'assets.deleteAssetItem', { id: state.item });
        model.removal = { vaultId: vault.id, kind: 'item', entityId: state.item,
          exists: `SELECT COUNT(*) FROM asset_items WHERE id = '${state.item}'` };
      },
      run: (a) => invoke(a, 'assets.permanentDeleteAssetItem', { id: state.item }) },
    { ...base, name: 'tag removal',
      prepare: async (a) => {
        await unlock(a);
        state.item = await newItem(a);
        const tag = await must(a, 'tags.ensureTagByName', { name: `Tag ${round}` });
        await must(a, 'tags.assignEntityTags', { entityType: 'asset_item', entityId: state.item, tagIds: [tag.id] });
        const key = `${tag.id}:asset_item:${state.item}`;
        model.removal = { vaultId: vault.id, kind: 'tag_assignment', entityId: key,
          exists: `SELECT COUNT(*) FROM vault_tag_assignments WHERE tag_id || ':asset_item:' || entity_id = '${key}'` };
      },
      run: (a) => invoke(a, 'tags.assignEntityTags', { entityType: 'asset_item', entityId: state.item, tagIds: [] }) },
    { ...base, name: 'contact removal',
      prepare: async (a) => {
        await unlock(a);
        state.contact = (await must(a, 'contacts.createPendingContactWithInvite', { displayName: `Contact ${round}` })).contact.id;
        model.removal = { vaultId: vault.id, kind: 'contact', entityId: state.contact,
          exists: `SELECT COUNT(*) FROM secure_contacts WHERE id = '${state.contact}'` };
      },
      run: (a) => invoke(a, 'contacts.removeSecureContact', { contactId: state.contact }) },
  ];
}

// The vault the next start unlocks first: the one the operation works on when it stays listed
// whatever the moment of the kill (a vault being deleted may be gone), else another listed one.
function firstUnlockTarget(listed, op) {
  const stays = listed.filter((p) => p.id !== op.victim && (p.vaultKind === 'default' || model.passwords.has(p.id)));
  const preferred = stays.find((p) => p.id === op.target) ?? (stays.length > 0 ? pick(stays) : null);
  if (!preferred) return null;
  return { id: preferred.id, kind: preferred.vaultKind === 'default' ? 'default' : 'password' };
}

async function main() {
  const dataDir = await mkdtemp(path.join(tmpdir(), 'obx-crash-'));
  const durations = new Map();
  const deadline = Date.now() + timeLimitMs;
  let server;
  const guard = setTimeout(() => {
    console.error(`vault crash test: over its time limit of ${timeLimitMs} ms (seed ${seed})`);
    server?.child.kill('SIGKILL');
    process.exit(1);
  }, timeLimitMs);
  try {
    const killedDuring = new Map();
    for (let round = 1; round <= rounds + 1; round += 1) {
      check(Date.now() < deadline, 'time limit');
      server = start(dataDir);
      const address = await server.address;
      await unlockRightAfterRestart(address, round);
      const listed = await checkAfterRestart(dataDir, address, round);
      if (round > rounds) break;

      const op = pickWeighted(operations(listed, round));
      model.unlockFirst = firstUnlockTarget(listed, op);
      if (op.prepare) await op.prepare(address);
      const began = Date.now();
      const known = durations.get(op.name);
      // The first run of each kind goes to its end to learn how long it takes; later ones are cut
      // at a random moment within that time, save one in four, which ends (so that the vaults
      // change from round to round).
      const toTheEnd = known === undefined || random() < 0.25;
      const delay = toTheEnd ? null : Math.floor(random() * known * 1.1);
      const request = op.run(address);
      if (delay === null) {
        const answer = await request;
        check(answer.ok, `round ${round}: ${op.name} failed: ${answer.message}`);
        durations.set(op.name, Math.max(known ?? 0, Date.now() - began));
      } else {
        await new Promise((resolve) => setTimeout(resolve, delay));
        killedDuring.set(op.name, (killedDuring.get(op.name) ?? 0) + 1);
      }
      await kill(server);
      await request;
      console.log(`round ${round}: ${op.name}${delay === null ? ' (to its end)' : `, killed after ${delay} ms`}`);
    }
    await kill(server);
    console.log(`vault crash test: ${rounds} rounds, seed ${seed}, kills ${JSON.stringify(Object.fromEntries(killedDuring))}`);
  } catch (error) {
    if (server) await kill(server);
    console.error(`vault crash test FAILED (seed ${seed}; rerun with OBX_CRASH_SEED=${seed}): ${error.message}`);
    if (server) console.error(server.log().slice(-4000));
    process.exitCode = 1;
  } finally {
    clearTimeout(guard);
    await rm(dataDir, { recursive: true, force: true });
  }
}

await main();
