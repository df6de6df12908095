// End-to-end, browser mode: the contact profile between two programs through the loopback share
// relay. B issues A a membership pass; A saves its profile in the settings section with a claim of
// that pass, and on the contacts screen shares it with B ("Share my profile"); B accepts the push from
// its inbox and sees A's profile with the claim "Verified by issuer"; A revokes access and B's view
// is gone. The setup (contacts, the pass, the relay polls) goes through the engine as the page would.
// Screenshots go to artifacts/profile/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { artifacts, catalogue, navigateInApp, openProgram, repo } from './server.mjs';
import { settled, until } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const shots = path.join(artifacts, 'profile');
const fakeRelayBinary = process.env.OBX_FAKE_RELAY_BIN ?? path.join(repo, 'build/dev/tests/obx-fake-relay');
const SETUP_COMMANDS = [
  'templates.enableOfficialPack',
  'programs.createProgram',
  'programs.createIssuance',
  'programs.issueToHolder',
  'inbox.pollRelayInbox',
];

// The loopback share relay; its address is its first line (bounded).
function startFakeRelay() {
  const child = spawn(fakeRelayBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const address = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the fake relay printed no address within 10 s')), 10_000);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
  return { child, address };
}

describe('contact profile between two programs', () => {
  let a;
  let b;
  let relay;
  let en;
  let bAtA;
  let aAtB;
  let issuanceId;
  const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
  const rowOf = (page, name) => page.locator(`[data-testid="obx-contact-row"][data-name="${name}"]`);

  async function openContact(program, name) {
    await navigateInApp(program.page, '/contacts');
    await program.page.getByTestId('obx-contacts-page').waitFor({ timeout: 30_000 });
    await rowOf(program.page, name).click();
    await program.page.getByTestId('obx-contact-name').waitFor();
  }

  before(async () => {
    en = await catalogue('en');
    relay = startFakeRelay();
    const relayAddress = await relay.address;
    const options = { grantEngineCommands: SETUP_COMMANDS, env: { OBX_TEST_PUBLIC_API_URL: relayAddress } };
    a = await openProgram('profile', options);
    b = await openProgram(path.join('profile', 'b'), options);
    await a.page.locator(SHELL).waitFor({ timeout: 60_000 });
    await b.page.locator(SHELL).waitFor({ timeout: 60_000 });
    for (const program of [a, b])
      await program.invoke('features.setFeatureEnabled', { featureId: 'contactProfile', enabled: true });
    // Contacts both ways, with a complete connection.
    const pending = await b.invoke('contacts.createPendingContactWithInvite', { displayName: 'Ada' });
    aAtB = pending.contact.id;
    bAtA = (await a.invoke('contacts.acceptContactInvite', { link: pending.deepLink, displayName: 'Bea' })).id;
    const reciprocal = await a.invoke('contacts.buildContactInviteForContact', { contactId: bAtA });
    await b.invoke('contacts.completeContactWithReciprocalInvite', { contactId: aAtB, invite: reciprocal.invite });
    // B issues A a pass, which A accepts into its wallet.
    await b.invoke('templates.enableOfficialPack', { packId: 'obx-template-membership-pass' });
    const plan = await b.invoke('programs.createProgram', { displayName: 'Gym', programKind: 'membership', categoryTemplateSlug: 'membership-pass' });
    const pass = await b.invoke('programs.createIssuance', { programId: plan.programId, contactId: aAtB, manualOverrides: { expiryDate: '2027-12-31' } });
    issuanceId = pass.issuanceId;
    const handed = await b.invoke('programs.issueToHolder', { issuanceId, contactId: aAtB });
    const ingested = await a.invoke('inbox.ingestUniversalMessageDeepLink', { link: handed.deepLinkUrl });
    await a.invoke('inbox.acceptInboxMessage', { messageId: ingested.message.id });
  });
  after(async () => {
    await a?.close();
    await b?.close();
    relay?.child.stdin.end();
    relay?.child.kill();
  });

  it('A saves its profile with a claim of its pass in the settings section', async () => {
    const page = a.page;
    await navigateInApp(page, '/settings/sharing/profile');
    await page.getByTestId('obx-settings-section-profile').waitFor({ timeout: 30_000 });
    await until(async () => (await page.getByTestId('obx-profile-state').textContent()) === 'ready', 'the profile to load');
    await page.getByTestId('obx-profile-field-displayName').fill('Ada Lovelace');
    await page.getByTestId('obx-profile-field-bio').fill('Counts engines.');
    await page.getByTestId('obx-profile-claim-accountNumber').check();
    await page.getByTestId('obx-profile-save').click();
    await until(async () => (await page.getByTestId('obx-profile-status').textContent())?.includes(en.contactProfile.settings.saved), 'the saved notice');
    assert.match(await page.getByTestId('obx-profile-version').textContent(), /1/);
    await settled(page);
    await shot(page, 'a-settings-profile');
    const saved = await a.invoke('profile.loadProfile');
    assert.deepEqual(saved.payload.issuanceClaims, [{ issuanceId, claimKey: 'accountNumber' }]);
  });

  it('"Share my profile" grants and pushes it to B', async () => {
    const page = a.page;
    await openContact(a, 'Bea');
    await page.getByTestId('obx-contact-profile-share').click();
    await page.getByTestId('obx-contact-profile-share-form').waitFor();
    // Nothing chosen: the confirm button is disabled.
    for (const key of ['displayName', 'bio', 'role', 'organization']) await page.getByTestId(`obx-contact-profile-share-field-${key}`).uncheck();
    await page.getByTestId('obx-contact-profile-share-pass').uncheck();
    assert.equal(await page.getByTestId('obx-contact-profile-share-confirm').isDisabled(), true);
    await page.getByTestId('obx-contact-profile-share-field-displayName').check();
    await page.getByTestId('obx-contact-profile-share-field-bio').check();
    await page.getByTestId('obx-contact-profile-share-pass').check();
    await page.getByTestId('obx-contact-profile-share-confirm').click();
    await until(async () => (await page.getByTestId('obx-contact-profile-status').textContent())?.includes(en.contactProfile.grant.created), 'the shared notice');
    await page.getByTestId('obx-contact-profile-revoke').waitFor();
    assert.equal(await page.getByTestId('obx-contact-profile-grant-pushed').textContent().then((s) => s.includes(en.contactProfile.grant.lastPushedNever)), false);
    await settled(page);
    await shot(page, 'a-contact-shared');
  });

  it('B accepts the push and shows the profile with its claim verified by the issuer', async () => {
    assert.equal(await b.invoke('inbox.pollRelayInbox'), 1);
    const rows = await b.invoke('inbox.listInboxMessagesPage');
    const push = rows.find((r) => r.messageType === 'contact_profile_push_v1');
    assert.ok(push, 'the push waits in the inbox');
    await b.invoke('inbox.acceptInboxMessage', { messageId: push.id });
    const page = b.page;
    await openContact(b, 'Ada');
    const view = page.getByTestId('obx-contact-profile-view');
    await view.waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('obx-contact-profile-field-displayName').textContent(), 'Ada Lovelace');
    assert.equal(await page.getByTestId('obx-contact-profile-field-bio').textContent(), 'Counts engines.');
    assert.match(await page.getByTestId('obx-contact-profile-claim').textContent(), /MEM-000001/);
    assert.equal(await page.getByTestId('obx-contact-profile-claim-verified').textContent(), en.contactProfile.view.verifiedByIssuer);
    await settled(page);
    await shot(page, 'b-contact-profile');
  });

  it('revoking access clears the profile on B', async () => {
    const page = a.page;
    await page.getByTestId('obx-contact-profile-revoke').click();
    await until(async () => (await page.getByTestId('obx-contact-profile-status').textContent())?.includes(en.contactProfile.grant.revoked), 'the revoked notice');
    await page.getByTestId('obx-contact-profile-share').waitFor();
    await b.invoke('inbox.pollRelayInbox');
    await until(async () => (await b.page.getByTestId('obx-contact-profile-view').count()) === 0, 'the view to go');
    await settled(b.page);
    await shot(b.page, 'b-contact-revoked');
    assert.deepEqual(a.pageErrors, []);
    assert.deepEqual(b.pageErrors, []);
  });
});
