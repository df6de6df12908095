// End-to-end, browser mode: three programs on fresh data folders, no relay, so every message between
// them travels as the link a screen shows. A issues, H holds, V verifies; A is the contact of both.
// With the program switches off and no program rows A shows the programs feature's empty state on every
// programs route and no navigation entry. Switched on: a plan refuses an unknown template slug and is
// made with the default one; the contacts screen's issue action opens a new pass for that contact; a
// pass created with "Issue to contact" opens without a link, issuing from its page shows the link and
// copies it. H accepts the pass from its inbox: its record screen lists it by title and shows the card,
// the holder-tier fields, an alias (which renames the row) and a private note. A adds V as verifier
// with its scopes and pushes the slice; V, switches off, sees only the verification panel. H's present
// page shows the card and a QR code that zbarimg reads as the link it carries; V pastes it on
// "/receive" and sees "Membership verified" with program and issuer; V redeems, which stays "Pending
// ack" until the issuer's acknowledgement is handed over, then reads "Redeemed"; the same proof pasted
// again is refused as a replay. Last, an upgrade opens the new pass, suspending it hides its actions,
// and an archived plan is listed "Archived".
// Screenshots go to artifacts/programs/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { catalogue, navigateInApp, openProgram, text } from './server.mjs';
import { until } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const ORIGIN = 'https://vault.test';
const GRANTS = ['features.setFeatureEnabled'];

// Each other's contacts with a completed connection, through the engine's own contact commands:
// {the contact id of `b` in `a`, the contact id of `a` in `b`}.
async function linkContacts(a, b, nameOfB, nameOfA) {
  const pending = await a.invoke('contacts.createPendingContactWithInvite', { displayName: nameOfB, origin: ORIGIN });
  const inB = await b.invoke('contacts.acceptContactInvite', { link: pending.deepLink, displayName: nameOfA });
  const reciprocal = await b.invoke('contacts.buildContactInviteForContact', { contactId: inB.id });
  await a.invoke('contacts.completeContactWithReciprocalInvite', { contactId: pending.contact.id, invite: reciprocal.invite });
  return [pending.contact.id, inB.id];
}

// The vault's switches are read once per unlock: lock, open the default vault again, wait for the chrome.
async function reopen(program) {
  await program.invoke('session.lock');
  await navigateInApp(program.page, '/');
  await program.page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
  await program.page.locator(SHELL).waitFor({ timeout: 60_000 });
}

// A link opened on the receive hub and processed now (an inbox message or an auto-applied one).
async function openLinkOnReceiveHub(page, link) {
  await navigateInApp(page, '/receive/link');
  await page.getByTestId('obx-receive-link-text').fill(link);
  await page.getByTestId('obx-receive-triage').waitFor({ timeout: 30_000 });
  await page.getByTestId('obx-receive-triage-now').click();
}

describe('programs: plans, passes, proofs and redeems', () => {
  let a;
  let h;
  let v;
  let en;
  let aContactOfH;
  let aContactOfV;
  let programId;
  let issuanceId;
  let issueLink;
  const shot = (program, name) => program.page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });

  before(async () => {
    en = await catalogue('en');
    // A first: its start empties artifacts/programs/, where the others' folders live.
    a = await openProgram('programs', { grantEngineCommands: GRANTS });
    h = await openProgram(path.join('programs', 'holder'), { grantEngineCommands: GRANTS });
    v = await openProgram(path.join('programs', 'verifier'), { grantEngineCommands: GRANTS });
    for (const p of [a, h, v]) await p.page.locator(SHELL).waitFor({ timeout: 60_000 });
    [aContactOfH] = await linkContacts(a, h, 'Hanna', 'Acme Club');
    [aContactOfV] = await linkContacts(a, v, 'Victor', 'Acme Club');
  });
  after(async () => {
    await a?.close();
    await h?.close();
    await v?.close();
  });

  it('with the switches off and no program data, shows the empty state and no entry', async () => {
    const page = a.page;
    assert.equal(await page.getByTestId('obx-nav-issuances').count(), 0, 'no programs entry');
    for (const route of ['/issuances', '/issuances/new', '/programs/new']) {
      await navigateInApp(page, route);
      await page.getByTestId('obx-feature-disabled').waitFor({ timeout: 30_000 });
      assert.equal(
        (await page.getByTestId('obx-feature-disabled').locator('h1').textContent()).trim(),
        text(en, 'settings.features.programIssuance.title'),
        route,
      );
    }
    await shot(a, 'a-switched-off');
  });

  it('makes a plan with the default template after refusing an unknown one', async () => {
    await a.invoke('features.setFeatureEnabled', { featureId: 'programIssuance', enabled: true });
    await a.invoke('templates.enableOfficialPack', { packId: 'obx-template-membership-pass' });
    await reopen(a);
    const page = a.page;
    await page.getByTestId('obx-nav-issuances').first().waitFor({ timeout: 30_000 });
    await navigateInApp(page, '/issuances?view=plans', '/issuances*');
    await page.getByTestId('issuances-plans-empty').waitFor({ timeout: 30_000 });
    await page.getByTestId('issuances-create-plan').click();
    await page.getByTestId('program-new-page').waitFor();
    assert.equal(await page.getByTestId('program-new-template').inputValue(), 'membership-pass');
    await page.getByTestId('program-new-name').fill('Gym');
    await page.getByTestId('program-new-template').fill('no-such-template');
    await page.getByTestId('program-new-save').click();
    await page.getByTestId('program-new-error').filter({ hasText: 'Category template not found.' }).waitFor({ timeout: 30_000 });
    await page.getByTestId('program-new-template').fill('membership-pass');
    await page.getByTestId('program-new-save').click();
    await page.getByTestId('program-detail-page').waitFor({ timeout: 30_000 });
    programId = await page.getByTestId('program-detail-page').getAttribute('data-program-id');
    assert.equal((await page.getByTestId('program-detail-name').textContent()).trim(), 'Gym');
    assert.match(await page.getByTestId('program-detail-template').textContent(), /membership-pass/);
    await shot(a, 'a-plan');
  });

  it("the contacts screen's issue action opens a new pass for that contact", async () => {
    const page = a.page;
    await navigateInApp(page, '/contacts');
    await page.locator(`[data-testid="obx-contact-row"][data-contact-id="${aContactOfH}"]`).locator('button').first().click({ timeout: 30_000 });
    await page.getByTestId('obx-contact-detail-menu').click({ timeout: 30_000 });
    await page.getByTestId('obx-contact-action-issue-program').click();
    await page.getByTestId('issuance-new-page').waitFor({ timeout: 30_000 });
    await until(async () => (await page.getByTestId('issuance-new-contact').inputValue()) === aContactOfH, 'the contact preselected');
  });

  it('creates a pass issued at once without showing a link; issuing from its page shows and copies it', async () => {
    const page = a.page;
    await navigateInApp(page, `/programs/${programId}`);
    await page.getByTestId('program-detail-issue').click({ timeout: 30_000 });
    await page.getByTestId('issuance-new-page').waitFor();
    await until(async () => (await page.getByTestId('issuance-new-plan').inputValue()) === programId, 'the plan preselected');
    await page.getByTestId('issuance-new-contact').selectOption(aContactOfH);
    await page.getByTestId('issuance-new-issue').check();
    await page.getByTestId('issuance-new-save').click();
    await page.getByTestId('issuance-detail-actions').waitFor({ timeout: 30_000 });
    issuanceId = await page.getByTestId('issuance-detail-page').getAttribute('data-issuance-id');
    assert.equal(await page.getByTestId('issuance-detail-issued').count(), 0, 'no link after issuing on create');
    assert.equal(await page.getByTestId('issuance-detail-status').getAttribute('data-status'), 'active');
    assert.ok((await page.getByTestId('issuance-detail-field').count()) > 0, 'the pass fields');

    await page.getByTestId('issuance-detail-issue').click();
    await page.getByTestId('issuance-issue-sheet').waitFor();
    await page.getByTestId('issuance-issue-sheet-contact').first().waitFor({ timeout: 30_000 });
    await page.locator(`[data-testid="issuance-issue-sheet-contact"][value="${aContactOfH}"]`).check();
    if ((await page.getByTestId('issuance-issue-sheet-ack').count()) > 0) await page.getByTestId('issuance-issue-sheet-ack').check();
    await page.getByTestId('issuance-issue-sheet-confirm').click();
    await page.getByTestId('issuance-detail-issued').waitFor({ timeout: 30_000 });
    issueLink = await page.getByTestId('issuance-detail-link').inputValue();
    assert.ok(issueLink.includes('?m='), issueLink);
    await page.getByTestId('issuance-detail-copy-link').click();
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === issueLink, 'the link on the clipboard');
    await shot(a, 'a-pass-issued');
  });

  it('the holder accepts the pass; its record shows the card, holder fields, an alias and a note', async () => {
    const page = h.page;
    await openLinkOnReceiveHub(page, issueLink);
    await page.getByTestId('obx-inbox-detail-accept').click({ timeout: 30_000 });
    const entries = await until(async () => {
      const list = await h.invoke('programs.listHolderWalletEntries');
      return list.length === 1 ? list : null;
    }, 'the pass in the wallet');
    const [entry] = entries;
    assert.equal(entry.issuanceId, issuanceId);
    assert.ok(entry.holderFields.length > 0);
    // Exactly the issuer's valued holder-tier fields reached the holder (a blank value is not carried).
    const issued = await a.invoke('programs.getIssuerIssuanceDetail', { issuanceId });
    const holderTier = issued.fields.filter((f) => f.tier === 'holder' && f.value.trim() !== '').map((f) => f.fieldTypeId);
    assert.ok(issued.fields.length > holderTier.length, 'the issuer holds other tiers too');
    assert.deepEqual(entry.holderFields.map((f) => f.fieldTypeId), holderTier);
    const title = entry.externalRef ?? 'Membership';

    await navigateInApp(page, `/assets/program?selected=${encodeURIComponent(entry.assetItemId)}`, '/assets/program**');
    await page.getByTestId('asset-row-title').filter({ hasText: title }).first().waitFor({ timeout: 30_000 });
    const panel = page.getByTestId('holder-record-panel');
    await panel.waitFor({ timeout: 30_000 });
    await page.getByTestId('program-card').first().waitFor();
    const fields = await page.getByTestId('holder-record-fields').textContent();
    for (const f of entry.holderFields) assert.ok(fields.includes(f.label), `field ${f.label}`);
    await page.getByTestId('holder-record-alias').fill('My gym');
    await page.getByTestId('holder-record-alias-save').click();
    await page.getByTestId('asset-row-title').filter({ hasText: 'My gym' }).first().waitFor({ timeout: 30_000 });
    await page.getByTestId('holder-record-note').fill('locker 12');
    await page.getByTestId('holder-record-note-save').click();
    await until(async () => (await h.invoke('programs.listHolderWalletEntries'))[0].comment?.text === 'locker 12', 'the note kept');
    await shot(h, 'h-record');
  });

  it('adds the verifier with its scopes and pushes the slice; the verifier, switches off, sees only verification', async () => {
    const page = a.page;
    await navigateInApp(page, `/programs/${programId}`);
    const panel = page.getByTestId('verifier-delegation-panel');
    await panel.waitFor({ timeout: 30_000 });
    await page.getByTestId('delegation-empty').waitFor({ timeout: 30_000 });
    // No scope: refused, nothing sent.
    for (const scope of ['sync_slices', 'redeem', 'verify_ttl']) await page.getByTestId(`delegation-scope-${scope}`).uncheck();
    await page.getByTestId('delegation-contact').selectOption(aContactOfV);
    await page.getByTestId('delegation-add').click();
    await page.getByTestId('delegation-error').filter({ hasText: text(en, 'issuance.delegation.errors.scopeRequired') }).waitFor();
    assert.equal(await page.getByTestId('delegation-row').count(), 0);
    for (const scope of ['sync_slices', 'redeem']) await page.getByTestId(`delegation-scope-${scope}`).check();
    await page.getByTestId('delegation-add').click();
    await page.getByTestId('delegation-row').waitFor({ timeout: 30_000 });
    assert.equal((await page.getByTestId('delegation-scopes').textContent()).trim(), 'sync_slices, redeem');
    assert.equal((await page.getByTestId('delegation-status').textContent()).trim(), text(en, 'issuance.delegation.status.active'));
    await page.getByTestId('delegation-push').click();
    await until(async () => (await page.getByTestId('issuance-handover-link').count()) === 2, 'the added and the pushed slice');
    const links = [];
    for (const field of await page.getByTestId('issuance-handover-link').all()) links.push(await field.inputValue());
    await shot(a, 'a-delegations');
    // The slices reach the verifier as the links they are; handed over, they leave A's list.
    for (const link of links) await v.invoke('inbox.ingestUniversalMessageDeepLink', { link });
    for (let i = 0; i < links.length; i++) await page.getByTestId('issuance-handover-done').first().click();
    await until(async () => (await page.getByTestId('issuance-handover').count()) === 0, 'the hand-over list emptied');

    const vpage = v.page;
    await navigateInApp(vpage, '/issuances');
    const workspace = vpage.getByTestId('issuances-workspace');
    await until(async () => (await workspace.count()) === 1 && (await workspace.getAttribute('data-body')) === 'verify', 'the verification panel');
    assert.equal(await vpage.getByTestId('issuances-tab-plans').count(), 0, 'no tabs');
    await vpage.getByTestId('issuances-verify-slice').filter({ hasText: issuanceId }).waitFor({ timeout: 30_000 });
    await vpage.getByTestId('obx-nav-issuances').first().waitFor({ timeout: 30_000 });
    await shot(v, 'v-verification');
  });

  it('the holder shows a QR proof; the verifier pastes it, sees the pass and redeems it until acknowledged', async () => {
    const page = h.page;
    await navigateInApp(page, `/assets/program/${issuanceId}/present`);
    await page.getByTestId('program-card').waitFor({ timeout: 30_000 });
    const qr = page.getByTestId('issuance-qr-code');
    await qr.waitFor({ timeout: 30_000 });
    const proofLink = await qr.getAttribute('data-payload');
    const src = await qr.getAttribute('src');
    const image = path.join(h.shots, 'proof-qr.gif');
    await writeFile(image, Buffer.from(src.split(',')[1], 'base64'));
    assert.equal(execFileSync('zbarimg', ['--quiet', '--raw', image], { encoding: 'utf8' }).trim(), proofLink);
    await shot(h, 'h-present');

    const vpage = v.page;
    await navigateInApp(vpage, '/receive/link');
    await vpage.getByTestId('obx-receive-link-text').fill(proofLink);
    const overlay = vpage.getByTestId('issuance-verify-result');
    await overlay.waitFor({ timeout: 30_000 });
    assert.equal(await overlay.getAttribute('data-outcome'), 'pass');
    assert.equal((await vpage.getByTestId('issuance-verify-title').textContent()).trim(), 'Membership verified');
    assert.match(await vpage.getByTestId('issuance-verify-program').textContent(), /\S/);
    assert.match(await vpage.getByTestId('issuance-verify-issuer').textContent(), /Acme Club/);
    await shot(v, 'v-verified');

    await vpage.getByTestId('issuance-redeem-button').click();
    const status = vpage.getByTestId('issuance-redeem-status');
    await until(async () => (await status.count()) === 1 && (await status.getAttribute('data-status')) === 'pending_ack', 'Pending ack');
    assert.equal((await status.textContent()).trim(), 'Pending ack');
    // A click outside the redeem area leaves the overlay while the redeem is pending.
    await vpage.getByTestId('issuance-verify-title').click();
    assert.equal(await overlay.count(), 1);
    const redeemLink = await vpage.getByTestId('issuance-redeem-link-text').inputValue();
    await shot(v, 'v-pending');

    // The issuer takes the redeem; its acknowledgement waits on its workspace for the hand-over.
    await a.invoke('inbox.ingestUniversalMessageDeepLink', { link: redeemLink });
    await navigateInApp(a.page, '/issuances');
    await a.page.getByTestId('issuance-handover-link').first().waitFor({ timeout: 30_000 });
    assert.equal((await status.textContent()).trim(), 'Pending ack', 'still pending before the hand-over');
    const acks = [];
    for (const field of await a.page.getByTestId('issuance-handover-link').all()) acks.push(await field.inputValue());
    for (const link of acks) await v.invoke('inbox.ingestUniversalMessageDeepLink', { link });
    await until(async () => (await status.getAttribute('data-status')) === 'redeemed', 'Redeemed');
    assert.equal((await status.textContent()).trim(), 'Redeemed');
    await shot(v, 'v-redeemed');

    // Dismissed by a click once nothing is pending (or by itself 10 s later); the same proof again is a replay.
    await vpage.getByTestId('issuance-verify-title').click({ timeout: 5_000 }).catch(() => undefined);
    await until(async () => (await overlay.count()) === 0, 'the overlay dismissed');
    await vpage.getByTestId('obx-receive-link-text').fill('');
    await vpage.getByTestId('obx-receive-link-text').fill(proofLink);
    await vpage.getByTestId('obx-receive-link-submit').click();
    await overlay.waitFor({ timeout: 30_000 });
    assert.equal(await overlay.getAttribute('data-outcome'), 'fail');
    assert.equal((await vpage.getByTestId('issuance-verify-reason').textContent()).trim(), 'Invalid signature — QR may be tampered');
  });

  it('an upgrade opens the new pass, suspending hides the actions, an archived plan is listed archived', async () => {
    const page = a.page;
    await navigateInApp(page, '/programs/new');
    await page.getByTestId('program-new-name').fill('Gold');
    await page.getByTestId('program-new-save').click();
    await page.getByTestId('program-detail-page').waitFor({ timeout: 30_000 });
    const goldId = await page.getByTestId('program-detail-page').getAttribute('data-program-id');
    await navigateInApp(page, `/issuances/${issuanceId}`);
    await page.getByTestId('issuance-detail-upgrade').click({ timeout: 30_000 });
    await page.getByTestId('issuance-upgrade-plan').selectOption(goldId);
    await page.getByTestId('issuance-upgrade-confirm').click();
    await until(async () => {
      const id = await page.getByTestId('issuance-detail-page').getAttribute('data-issuance-id');
      return id && id !== issuanceId ? id : null;
    }, 'the new pass opened');
    await page.getByTestId('issuance-detail-actions').waitFor({ timeout: 30_000 });
    await page.getByTestId('issuance-detail-suspend').click();
    await until(async () => (await page.getByTestId('issuance-detail-status').getAttribute('data-status')) === 'suspended', 'suspended');
    assert.equal(await page.getByTestId('issuance-detail-actions').count(), 0, 'no actions for a suspended pass');
    await shot(a, 'a-suspended');

    await navigateInApp(page, `/programs/${programId}`);
    await page.getByTestId('program-detail-archive').click({ timeout: 30_000 });
    await page.waitForURL((url) => url.pathname === '/issuances' && url.searchParams.get('view') === 'plans');
    await page.getByTestId('issuances-plan-row').filter({ hasText: 'Gym' }).getByTestId('issuances-plan-archived').waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('issuances-plan-row').filter({ hasText: 'Gold' }).getByTestId('issuances-plan-archived').count(), 0);
    await shot(a, 'a-archived');
    for (const p of [a, h, v]) assert.deepEqual(p.pageErrors, []);
  });
});
