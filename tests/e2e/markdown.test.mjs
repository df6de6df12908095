// End-to-end: note bodies as the record view renders them, in Chromium. Each fixture carries one way
// of running script or smuggling markup (script elements, event handler attributes, javascript:
// links, data- attributes, SVG and MathML); none may run and none may remain, while headings up to
// level 3, lists, emphasis and links survive. The harness page has no content security policy, so a
// payload that got through would run and record itself.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { serveHarness } from './harness.mjs';
import { artifacts, launchChromium } from './server.mjs';
import { frames } from './waits.mjs';

const shots = path.join(artifacts, 'markdown');
const ALLOWED_ELEMENTS = new Set(['h1', 'h2', 'h3', 'p', 'ul', 'ol', 'li', 'strong', 'em', 'a', 'br']);
const ALLOWED_ATTRIBUTES = new Set(['href', 'target', 'rel']);

describe('note bodies', () => {
  let harness;
  let browser;
  let page;
  const pageErrors = [];

  before(async () => {
    harness = await serveHarness('.e2e-markdown-harness');
    await mkdir(shots, { recursive: true });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 900, height: 1400 } });
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    await page.goto(`${harness.origin}markdown.html`);
    await page.locator('[data-fixture="structure"] [data-testid="obx-note-body-preview"]').waitFor();
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
  });

  // Every element and attribute inside each fixture's rendered preview.
  const previews = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('[data-fixture]')].map((section) => {
        const preview = section.querySelector('[data-testid="obx-note-body-preview"]');
        const elements = preview ? [...preview.querySelectorAll('*')] : [];
        return {
          name: section.getAttribute('data-fixture'),
          html: preview?.innerHTML ?? null,
          text: preview?.textContent ?? '',
          elements: elements.map((el) => el.localName),
          attributes: elements.flatMap((el) => [...el.attributes].map((a) => `${el.localName}[${a.name}=${a.value}]`)),
        };
      }),
    );

  it('runs no script and leaves no unsafe element or attribute', async () => {
    // Every image of the page has loaded or failed (so its load or error handler had its turn), then
    // every link that remains is clicked, and the page has drawn what came of the clicks.
    await page.waitForFunction(() => [...document.images].every((image) => image.complete));
    await frames(page);
    for (const link of await page.locator('[data-testid="obx-note-body-preview"] a').all()) {
      const href = await link.getAttribute('href');
      if (href && !/^https?:/.test(href)) await link.click();
    }
    await frames(page);
    assert.deepEqual(await page.evaluate(() => window.__ran), []);
    assert.deepEqual(pageErrors, []);

    const rendered = await previews();
    for (const preview of rendered.filter((p) => p.name !== 'blank')) {
      assert.ok(preview.html !== null, `${preview.name}: no preview`);
      for (const element of preview.elements) assert.ok(ALLOWED_ELEMENTS.has(element), `${preview.name}: <${element}> left`);
      for (const attribute of preview.attributes) {
        const name = attribute.slice(attribute.indexOf('[') + 1, attribute.indexOf('='));
        assert.ok(ALLOWED_ATTRIBUTES.has(name), `${preview.name}: ${attribute} left`);
        assert.doesNotMatch(attribute, /javascript:/i, `${preview.name}: ${attribute} left`);
      }
    }
    const byName = Object.fromEntries(rendered.map((p) => [p.name, p]));
    // Removed elements leave their text; script bodies leave nothing.
    assert.match(byName.script.text, /Before[\s\S]*After/);
    assert.doesNotMatch(byName.script.text, /__ran/);
    assert.match(byName.javascriptLink.text, /click me[\s\S]*raw link[\s\S]*encoded/);
    assert.match(byName.dataAttributes.text, /data text[\s\S]*bold/);
    assert.deepEqual(byName.dataAttributes.elements, ['p', 'p', 'strong']);
    assert.doesNotMatch(byName.svg.html, /svg|circle|math/i);
    await page.screenshot({ path: path.join(shots, 'fixtures.png'), fullPage: true });
  });

  it('keeps headings to level 3, lists, emphasis, links and line breaks', async () => {
    const structure = (await previews()).find((p) => p.name === 'structure');
    for (const element of ['h1', 'h2', 'h3', 'ul', 'ol', 'li', 'strong', 'em', 'a', 'br']) {
      assert.ok(structure.elements.includes(element), `<${element}> missing`);
    }
    assert.ok(!structure.elements.includes('h4') && !structure.elements.includes('table') && !structure.elements.includes('del'));
    assert.match(structure.text, /Heading four/);
    assert.match(structure.text, /struck/);
    const preview = page.locator('[data-fixture="structure"] [data-testid="obx-note-body-preview"]');
    assert.equal(await preview.locator('h1').textContent(), 'Heading one');
    assert.equal(await preview.locator('ul > li').count(), 2);
    assert.equal(await preview.locator('ol > li').count(), 2);
    assert.equal(await preview.locator('a[href="https://example.com/path"]').textContent(), 'site');
    // Autolinks are on.
    assert.equal(await preview.locator('a[href="https://example.org"]').count(), 1);
  });

  it('shows the empty text for a blank body and switches between preview and raw text', async () => {
    const blank = page.locator('[data-fixture="blank"]');
    assert.equal(await blank.getByTestId('obx-note-body-empty').count(), 1);
    assert.equal(await blank.getByTestId('obx-note-body-switch').count(), 0);

    const structure = page.locator('[data-fixture="structure"]');
    await structure.getByTestId('obx-note-body-switch').click();
    const raw = structure.locator('textarea');
    assert.equal(await raw.isDisabled(), true);
    assert.match(await raw.inputValue(), /^# Heading one/);
    await structure.getByTestId('obx-note-body-switch').click();
    assert.equal(await structure.getByTestId('obx-note-body-preview').count(), 1);
  });
});
