// Steps on the entry screens that several files take the same way.
import { settled } from './waits.mjs';

// From the unlock screen: makes a vault with a master password through the create form, copies its
// recovery kit and goes on from the kit's sheet. The caller waits for the vault's screen.
export async function createPasswordVaultOnScreen(page, name, password) {
  await page.waitForURL('**/unlock');
  await settled(page);
  await page.getByTestId('obx-entry-link-create').click();
  await page.waitForURL('**/create');
  await page.getByTestId('obx-entry-name').fill(name);
  await page.getByTestId('obx-entry-password').fill(password);
  await page.getByTestId('obx-entry-password-confirm').fill(password);
  await page.getByTestId('obx-entry-submit').click();
  await page.getByTestId('obx-recovery-kit-sheet').waitFor({ timeout: 60_000 });
  await page.getByTestId('obx-recovery-kit-copy').click();
  await page.getByTestId('obx-recovery-kit-ack').check();
  await page.getByTestId('obx-recovery-kit-continue').click();
}
