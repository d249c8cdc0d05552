// The road every administrator takes, in a real browser: the console shows a QR code, the
// mobile app scans it and presents an e-mail credential, the console issues a session; then an
// organisation and an application are created, an SDK is paired and a configuration saved
// elsewhere shows up on the open page through the live-update channel.
import assert from 'node:assert/strict';
import { LocalNetwork, launchBrowser, newPage } from './local_network.mjs';

const STEP_TIMEOUT_MS = 60000;
const network = new LocalNetwork();
let browser;
let failed = false;

function step(name) {
  process.stdout.write(`e2e: ${name}\n`);
}

try {
  await network.start();
  browser = await launchBrowser();
  const page = await newPage(browser, STEP_TIMEOUT_MS);

  step('open the console, logged out');
  await page.goto(network.url);
  await page.getByRole('heading', { name: 'Please sign in to continue' }).waitFor();

  step('receive the QR code');
  await page.getByRole('button', { name: 'Sign In' }).first().click();
  await page.getByText('Sign in with Developer App').waitFor();
  const qr = page.getByRole('img', { name: 'Login QR code' });
  await qr.waitFor();
  const image = await qr.getAttribute('src');
  assert.match(image, /^data:image\/svg\+xml;base64,/);

  step('the mobile app scans it and answers with its credential');
  const email = 'admin@example.org';
  await network.mobileApp(image, email);
  await page.getByRole('heading', { name: 'Finish admin app setup to continue' }).waitFor();
  assert.ok(await page.evaluate(() => localStorage.getItem('auth_token')), 'a session token is stored');
  assert.equal(await page.evaluate(() => localStorage.getItem('user_email')), email);

  step('create the organisation');
  await page.getByLabel('Organization name').fill('Acme');
  await page.getByRole('button', { name: 'Create Organization' }).click();
  await page.getByRole('heading', { name: 'Welcome to your Vumo Admin App' }).waitFor();

  step('create an application');
  await page.getByRole('button', { name: 'Add an app' }).first().click();
  await page.getByLabel('App name').fill('Shop');
  await page.getByRole('button', { name: 'Create App' }).click();
  await page.waitForURL(/\/apps\/[0-9a-f-]{36}$/);
  const appId = page.url().split('/').pop();
  await page.getByText('Good').first().waitFor();

  step('pair an SDK with its pairing code');
  const sdk = await network.sdk();
  await page.getByRole('button', { name: 'Link SDK' }).click();
  await page.getByLabel('Name').fill('Checkout SDK');
  await page.getByLabel('Code').fill(sdk.code);
  await page.getByRole('button', { name: 'Link SDK' }).last().click();
  await page.getByText('paired', { exact: true }).waitFor();

  step('a configuration saved elsewhere flips its card over the websocket');
  const card = page.locator('.card', { has: page.getByRole('heading', { name: 'Android Integrity' }) });
  await card.getByText('Not configured').waitFor();
  const token = await page.evaluate(() => localStorage.getItem('auth_token'));
  const saved = await fetch(`${network.url}v1/apps/${appId}/config/android-integrity`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ packageName: 'com.example.shop' }),
  });
  assert.ok(saved.ok, `saving the configuration answered ${saved.status}: ${await saved.text()}`);
  await card.getByText('Configured', { exact: true }).waitFor();
  // Only the live-update channel brings a notification.
  await page.getByRole('button', { name: 'Notifications' }).click();
  await page.getByText('App android integrity has been updated successfully.').waitFor();
  step('done');
} catch (error) {
  failed = true;
  process.stderr.write(`e2e failed: ${error.stack || error}\n`);
  network.printLogs();
} finally {
  await browser?.close();
  network.stop();
}
process.exit(failed ? 1 : 0);
