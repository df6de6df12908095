// End-to-end, browser mode: the record detail pane on a fresh data folder. Records are made through
// the engine as the page would make them; the pane shows a payment card as its card and as its form,
// a document's photo through its attachment, attachments dropped on the panel (the second of three too
// large: the first stays, the size refusal shows), an image preview, two records linked and the limit
// of ten links, and the authenticator linked to a login whose code equals oathtool's for that second.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { catalogue, openProgram, text } from './server.mjs';
import { settled, until } from './waits.mjs';

// A 1×1 PNG.
const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const TOTP_SECRET = 'JBSWY3DPEHPK3PXP';

describe('the record detail pane', () => {
  let program;
  let page;
  let en;
  const ids = {};
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });
  const create = (category, title, payload) => program.invoke('assets.createAssetItem', { category, title, payload });
  // The shown record renamed through the engine, as another window would; until the pane shows it.
  const renamedElsewhere = async (id, title) => {
    await program.invoke('assets.updateAssetItem', { id, patch: { title } });
    await until(async () => (await page.getByTestId('asset-detail-title').textContent()) === title, `the pane showing "${title}"`);
    await settled(page);
  };
  // Inside the running page (an address typed or a reload is the page going away, which locks).
  const open = async (id) => {
    await page.evaluate((href) => {
      const link = document.createElement('a');
      link.href = href;
      document.body.appendChild(link);
      link.click();
      link.remove();
    }, `/assets?selected=${encodeURIComponent(id)}`);
    // The record screen takes the parameter and shows the record in its detail pane.
    await page.locator(`[data-testid="asset-detail-slot"][data-item-id="${id}"]`).waitFor({ timeout: 30_000 });
    await page.getByTestId('asset-detail-pane').getByTestId('asset-detail-title').waitFor({ timeout: 30_000 });
  };

  before(async () => {
    // The screenshots sit with the record screen's own, under artifacts/assets/.
    program = await openProgram(path.join('assets', 'detail'), {
      grantEngineCommands: ['assets.createAssetItem', 'assets.updateAssetItem', 'templates.enableOfficialPack', 'attachments.replaceFieldAttachment'],
    });
    page = program.page;
    en = await catalogue('en');
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    for (const packId of ['obx-template-payment-card', 'obx-template-document', 'obx-template-totp']) {
      await program.invoke('templates.enableOfficialPack', { packId });
    }
    ids.card = (
      await create('payment-card', 'Travel card', {
        cardholderName: 'Ada Lovelace',
        pan: '4111 1111 1111 1234',
        expiryMonth: '07',
        expiryYear: '2029',
        issuer: 'Visa',
        cvv: '123',
        notes: 'Spare card in the drawer',
      })
    ).id;
    ids.doc = (await create('document', 'Passport', { documentType: 'Passport', documentNumber: 'X1234567', issuer: 'Utopia' })).id;
    await program.invoke('attachments.replaceFieldAttachment', {
      assetItemId: ids.doc,
      fieldTypeId: 'documentPhotoFront',
      fileName: 'front.png',
      mimeType: 'image/png',
      dataBase64: PNG_BASE64,
    });
    ids.login = (await create('credential', 'Forge login', { username: 'ada', password: 'correct horse' })).id;
    ids.totp = (await create('totp', 'Forge 2FA', { serviceName: 'Forge', totpSecret: TOTP_SECRET })).id;
    ids.notes = [];
    for (let i = 0; i < 11; i++) ids.notes.push((await create('note', `Linked note ${i}`, { body: `note ${i}` })).id);
  });

  after(() => program?.close());

  it('shows a payment card as its card and as its form, and keeps the choice', async () => {
    await open(ids.card);
    const card = page.getByTestId('card-payment');
    await card.waitFor();
    assert.equal(await page.getByTestId('card-slot-pan').textContent(), '•••• 1234');
    assert.equal(await page.getByTestId('card-slot-expiry').textContent(), '07/2029');
    assert.equal(await page.getByTestId('card-slot-holderName').textContent(), 'ADA LOVELACE');
    // The fields the card leaves out are listed under it; the CVV stays hidden.
    const overflow = page.getByTestId('display-overflow-panel');
    assert.equal(await overflow.getByTestId('obx-item-field-notes').locator('textarea, input').first().inputValue(), 'Spare card in the drawer');
    assert.equal(await overflow.getByTestId('obx-item-field-pan').count(), 0);
    assert.doesNotMatch(await overflow.getByTestId('obx-item-field-cvv').textContent(), /123/);
    await shot('01-payment-card');

    await page.getByTestId('view-mode-form').click();
    const form = page.getByTestId('obx-item-fields');
    await form.waitFor();
    assert.equal(await card.count(), 0);
    assert.equal(await form.getByTestId('obx-item-field-cardholderName').locator('input').inputValue(), 'Ada Lovelace');
    // The masked number is drawn by a part of the page loaded on first use.
    const pan = await until(async () => {
      const shown = await form.getByTestId('obx-item-field-pan').textContent();
      return /1234/.test(shown) && shown;
    }, 'the masked card number in the form');
    assert.doesNotMatch(pan, /4111/);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('obx-detail-view-mode')), 'form');
    await shot('02-payment-card-form');
    // The choice holds for the next record opened in this session.
    await open(ids.doc);
    await open(ids.card);
    await page.getByTestId('obx-item-fields').waitFor();
    await page.getByTestId('view-mode-card').click();
    await card.waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('obx-detail-view-mode')), 'card');
  });

  it('shows a document photo through its attachment and offers no attachments panel for documents', async () => {
    await open(ids.doc);
    const photo = page.getByTestId('display-image-documentPhotoFront');
    await photo.waitFor();
    assert.equal(await photo.getAttribute('alt'), 'Document front');
    assert.ok(await photo.evaluate((img) => img.complete && img.naturalWidth === 1));
    assert.equal(await page.getByTestId('attachments-panel').count(), 0);
    await shot('03-document');
  });

  it('keeps the first of three dropped files when the second is too large, and previews an image', async () => {
    await open(ids.login);
    const zone = page.getByTestId('attachments-drop-zone');
    await zone.waitFor();
    await page.getByTestId('attachments-empty').waitFor();
    await zone.evaluate((element, png) => {
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], 'first.png', { type: 'image/png' }));
      transfer.items.add(new File([new Uint8Array(10_485_761)], 'second.pdf', { type: 'application/pdf' }));
      transfer.items.add(new File([bytes], 'third.png', { type: 'image/png' }));
      element.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, PNG_BASE64);
    await page.getByTestId('attachments-error').waitFor({ timeout: 60_000 });
    assert.equal(await page.getByTestId('attachments-error').textContent(), 'File must be 10 MB or smaller.');
    assert.equal(await page.getByTestId('attachments-success').count(), 0);
    assert.deepEqual(await page.getByTestId('attachment-name').allTextContents(), ['first.png']);
    await shot('04-attachments-dropped');

    await page.getByTestId('attachment-preview').click();
    const image = page.getByTestId('attachment-preview-image');
    await image.waitFor();
    assert.equal(await image.getAttribute('alt'), 'first.png');
    assert.ok(await image.evaluate((img) => img.complete && img.naturalWidth === 1));
    await shot('05-attachment-preview');
    // The record changed elsewhere: the pane reads it again, the open preview stays.
    await renamedElsewhere(ids.login, 'Forge login (renamed)');
    assert.equal(await image.count(), 1, 'the preview stays open');

    // Removing the previewed file closes the preview.
    await page.getByTestId('attachment-remove').click();
    assert.equal(await page.getByTestId('obx-destructive-confirm').textContent().then((s) => s.trim()), text(en, 'assets.attachments.remove'));
    await page.getByTestId('obx-destructive-confirm').click();
    await page.getByTestId('attachments-empty').waitFor();
    assert.equal(await page.getByTestId('attachment-preview-panel').count(), 0);
    assert.equal(await page.getByTestId('attachments-success').textContent(), '"first.png" removed.');
    // The message stays when the record is read again.
    await renamedElsewhere(ids.login, 'Forge login');
    assert.equal(await page.getByTestId('attachments-success').textContent(), '"first.png" removed.');
  });

  it('links two records from the panel, then holds at most ten links', async () => {
    await open(ids.notes[0]);
    await page.getByTestId('linked-items-empty').waitFor();
    await page.getByTestId('linked-items-toggle').click();
    await page.getByTestId('linked-items-search').fill('Linked note 0');
    // Only the record itself matches: nothing to link.
    await page.getByTestId('linked-items-no-results').waitFor();
    await page.getByTestId('linked-items-search').fill('Forge login');
    await page.getByTestId('linked-items-result').first().click();
    await page.getByTestId('linked-item').first().waitFor();
    assert.match(await page.getByTestId('linked-item').first().textContent(), /Forge login/);
    await shot('06-linked');

    // The other end lists the link too.
    await open(ids.login);
    await page.getByTestId('linked-item').first().waitFor();
    assert.match(await page.getByTestId('linked-item').first().textContent(), /Linked note 0/);

    for (let i = 1; i < 10; i++) await program.invoke('assets.createItemLink', { itemA: ids.notes[0], itemB: ids.notes[i] });
    await assert.rejects(program.invoke('assets.createItemLink', { itemA: ids.notes[10], itemB: ids.notes[0] }), (err) => {
      assert.equal(err.engineError.message, text(en, 'assets.linked.error.limit').replace('{max}', '10'));
      return true;
    });
    await open(ids.notes[0]);
    await page.getByTestId('linked-items-max').waitFor();
    assert.equal(await page.getByTestId('linked-item').count(), 10);
    assert.equal(await page.getByTestId('linked-items-toggle').count(), 0);
    await shot('07-link-limit');

    // Removing one frees a place again.
    await page.getByTestId('linked-item-remove').last().click();
    await page.getByTestId('linked-items-toggle').waitFor();
    assert.equal(await page.getByTestId('linked-item').count(), 9);
  });

  it('links an authenticator to a login and shows the code oathtool gives for that second', async () => {
    await open(ids.login);
    await page.getByTestId('credential-totp-toggle').click();
    await page.getByTestId('credential-totp-search').fill('Forge 2FA');
    await page.getByTestId('credential-totp-result').first().click();
    await page.getByTestId('credential-totp-from').waitFor();
    assert.equal(await page.getByTestId('credential-totp-from').textContent(), 'From Forge 2FA');
    const panel = page.getByTestId('credential-totp-panel');
    const code = panel.getByTestId('obx-totp-code');
    await panel.getByTestId('obx-totp-countdown').waitFor();
    // Away from the period's end, the shown code is the one of this second.
    await until(async () => {
      const left = Number((await panel.getByTestId('obx-totp-countdown').textContent()).replace(/\D/g, ''));
      return left >= 4 && left <= 28 && /\d{6}/.test((await code.textContent()).replace(/\s/g, ''));
    }, 'a code away from the end of its period').catch(() => undefined);
    const shown = (await code.textContent()).replace(/\s/g, '');
    const expected = execFileSync('oathtool', ['--totp', '-b', TOTP_SECRET], { encoding: 'utf8' }).trim();
    assert.equal(shown, expected);
    await shot('08-authenticator-code');

    // The authenticator names its login.
    await open(ids.totp);
    await page.getByTestId('totp-linked-login').waitFor();
    assert.equal(await page.getByTestId('totp-linked-login').textContent().then((s) => s.trim()), 'Login: Forge login');
    await page.getByTestId('card-totp').waitFor();
    await shot('09-authenticator');
    assert.deepEqual(program.pageErrors, []);
  });
});
