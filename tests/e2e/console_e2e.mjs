// The road every administrator takes, in a real browser: the console shows a QR code, the
// mobile app scans it and presents an e-mail credential, the console issues a session; then an
// organisation and an application are created, an SDK is paired, a configuration saved
// elsewhere shows up on the open page through the live-update channel and all four parts are
// saved at once. The page runs under the console's content security policy throughout, and any
// violation of it fails the test.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { LocalNetwork, expectNameInFull, launchBrowser, newPage } from './local_network.mjs';

const STEP_TIMEOUT_MS = 60000;
// A phone held upright.
const NARROW = { width: 390, height: 844 };
const WIDE = { width: 1280, height: 800 };
// Names at the longest the console accepts, without a place to break the line.
const ORG_NAME = `Acme${'o'.repeat(251)}`;
const APP_NAME = `Shop${'p'.repeat(251)}`;
const network = new LocalNetwork();
let browser;
let failed = false;

function step(name) {
  process.stdout.write(`e2e: ${name}\n`);
}

// What the page reports that must not happen: policy violations and uncaught errors.
const problems = [];
// Every answer of the console outside /v1, to check the headers each page is served with.
const pageResponses = [];

async function watch(page) {
  await page.exposeFunction('reportPolicyViolation', (text) => problems.push(`policy violation: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => window.probingPolicy ||
      window.reportPolicyViolation(`${event.effectiveDirective} blocked ${event.blockedURI || 'inline'} (${event.sourceFile}:${event.lineNumber})`));
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy|Refused to/i.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  page.on('response', (response) => {
    const url = new URL(response.url());
    if (url.origin === new URL(network.url).origin && !url.pathname.startsWith('/v1/')) pageResponses.push(response);
  });
}

async function expectPageHeaders(response) {
  const headers = await response.allHeaders();
  const where = new URL(response.url()).pathname;
  const policy = headers['content-security-policy'] ?? '';
  const directives = new Map(policy.split(';').map((d) => d.trim().split(/\s+/)).map(([name, ...values]) => [name, values]));
  const host = new URL(network.url).host;
  assert.deepEqual(directives.get('default-src'), ["'self'"], `${where}: ${policy}`);
  assert.deepEqual(directives.get('script-src'), ["'self'"], where);
  assert.deepEqual(directives.get('style-src'), ["'self'"], where);
  assert.deepEqual(directives.get('img-src'), ["'self'", 'data:'], where);
  assert.deepEqual(directives.get('connect-src'), ["'self'", `ws://${host}`, `wss://${host}`], where);
  assert.deepEqual(directives.get('frame-ancestors'), ["'none'"], where);
  assert.equal(headers['x-content-type-options'], 'nosniff', where);
  assert.equal(headers['referrer-policy'], 'no-referrer', where);
}

// Nothing on the page is wider than the window; the long name wraps inside it, not cut or spilled.
async function expectLayoutFits(page, name) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
  await expectNameInFull(page, name);
}

// A logo keeps its size however long the name beside it.
async function expectLogoSize(logo, size) {
  const box = await logo.boundingBox();
  assert.ok(box, 'the logo is shown');
  assert.deepEqual([Math.round(box.width), Math.round(box.height)], [size, size], 'the logo keeps its size');
}

function card(page, title) {
  return page.locator('.card', { has: page.getByRole('heading', { name: title, exact: true }) });
}

try {
  await network.start();
  browser = await launchBrowser();
  const page = await newPage(browser, STEP_TIMEOUT_MS);
  await page.setViewportSize(WIDE);
  await watch(page);

  step('open the console, logged out, under its content security policy');
  await page.goto(network.url);
  await page.getByRole('heading', { name: 'Please sign in to continue' }).waitFor();
  // The policy is enforced and a breach of it would be seen: an inline script is refused and
  // reported (this one deliberate breach is kept out of the problems).
  const refusedInConsole = page.waitForEvent('console', (message) => /inline script violates .*Content Security Policy/.test(message.text()));
  const refused = await page.evaluate(() => new Promise((resolve) => {
    window.probingPolicy = true;
    document.addEventListener('securitypolicyviolation', (event) => {
      window.probingPolicy = false;
      resolve(event.effectiveDirective);
    }, { once: true });
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true';
    document.body.append(script);
  }));
  assert.equal(refused, 'script-src-elem');
  assert.equal(await page.evaluate(() => window.inlineRan), undefined, 'the inline script did not run');
  await refusedInConsole;
  assert.equal(problems.length, 1, problems.join('\n'));
  problems.length = 0;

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

  step('create the organisation, its name as long as allowed');
  await page.getByLabel('Organization name').fill(ORG_NAME);
  await page.getByRole('button', { name: 'Create Organization' }).click();
  await page.getByRole('heading', { name: 'Welcome to your Vumo Admin App' }).waitFor();
  await expectLayoutFits(page, ORG_NAME);

  step('create an application, its name as long as allowed');
  await page.getByRole('button', { name: 'Add an app' }).first().click();
  await page.getByLabel('App name').fill(APP_NAME);
  await page.getByRole('button', { name: 'Create App' }).click();
  await page.waitForURL(/\/apps\/[0-9a-f-]{36}$/);
  const appId = page.url().split('/').pop();
  await page.getByText('Good').first().waitFor();
  await expectLayoutFits(page, APP_NAME);

  step('an organisation whose setup ended "active" is as usable as a created one');
  network.consoleSql("UPDATE organisations SET status = 'active'");
  await page.goto(network.url);
  await page.getByRole('heading', { name: 'Welcome to your Vumo Admin App' }).waitFor();
  await card(page, ORG_NAME).getByText('Active', { exact: true }).waitFor();
  await card(page, 'Apps').getByRole('link', { name: APP_NAME }).waitFor();
  await card(page, 'Users').getByText(email, { exact: true }).waitFor();
  const sidebar = page.getByRole('navigation', { name: 'Main' });
  await sidebar.getByRole('link', { name: 'Users' }).waitFor();
  await expectLayoutFits(page, APP_NAME);
  await sidebar.getByRole('link', { name: APP_NAME }).click();
  await page.waitForURL(new RegExp(`/apps/${appId}$`));

  step('pair an SDK with its pairing code');
  const sdk = await network.sdk();
  await page.getByRole('button', { name: 'Link SDK' }).click();
  await page.getByLabel('Name').fill('Checkout SDK');
  await page.getByLabel('Code').fill(sdk.code);
  await page.getByRole('button', { name: 'Link SDK' }).last().click();
  await page.getByText('paired', { exact: true }).waitFor();

  step('a narrow window: the navigation behind its toggle, nothing wider than the window');
  await page.setViewportSize(NARROW);
  const menuToggle = page.getByRole('button', { name: 'Menu' });
  await sidebar.waitFor({ state: 'hidden' });
  await expectLayoutFits(page, APP_NAME);
  await expectLogoSize(page.locator('.page-head > svg, .page-head > img'), 40);
  // The application's id stays a line of text, not a column of characters.
  const idBox = await page.locator('.details dd').first().boundingBox();
  assert.ok(idBox.width > NARROW.width / 2, `the id has room (${idBox.width} px wide)`);
  await menuToggle.click();
  await sidebar.getByRole('link', { name: APP_NAME }).waitFor();
  await expectLayoutFits(page, APP_NAME);
  const screenshot = resolve('console-narrow.png');
  await page.screenshot({ path: screenshot, fullPage: true });
  step(`narrow window screenshot: ${screenshot}`);
  await sidebar.getByRole('link', { name: 'Dashboard' }).click();
  await page.getByRole('heading', { name: 'Welcome to your Vumo Admin App' }).waitFor();
  await sidebar.waitFor({ state: 'hidden' });
  await expectLayoutFits(page, APP_NAME);
  await expectLogoSize(card(page, 'Apps').locator('.row-link > svg, .row-link > img'), 28);
  await page.setViewportSize(WIDE);
  await sidebar.getByRole('link', { name: APP_NAME }).click();
  await page.waitForURL(new RegExp(`/apps/${appId}$`));

  step('a configuration saved elsewhere flips its card over the websocket');
  const androidIntegrity = card(page, 'Android Integrity');
  await androidIntegrity.getByText('Not configured').waitFor();
  const token = await page.evaluate(() => localStorage.getItem('auth_token'));
  const saved = await fetch(`${network.url}v1/apps/${appId}/config/android-integrity`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ packageName: 'com.example.shop' }),
  });
  assert.ok(saved.ok, `saving the configuration answered ${saved.status}: ${await saved.text()}`);
  await androidIntegrity.getByText('Configured', { exact: true }).waitFor();
  // Only the live-update channel brings a notification.
  const bell = page.getByRole('button', { name: 'Notifications' });
  const menu = page.getByRole('menu', { name: 'Notification list' });
  await bell.click();
  await menu.getByText('App android integrity has been updated successfully.').waitFor();
  await bell.click();
  await menu.waitFor({ state: 'detached' });

  step('all four configuration parts saved in one request');
  const configPosts = [];
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    if (request.method() === 'POST' && path.startsWith(`/v1/apps/${appId}/config`)) configPosts.push(path);
  });
  for (const title of ['iOS Integrity', 'Android Push', 'iOS Push']) await card(page, title).getByText('Not configured').waitFor();
  await page.getByRole('button', { name: 'Update all' }).click();
  const dialog = page.getByRole('dialog', { name: 'App Configuration' });
  await dialog.getByLabel('Android package name').fill('com.example.shop');
  await dialog.getByLabel('iOS package name').fill('com.example.shop');
  await dialog.getByLabel('Project ID').fill('shop-push');
  await dialog.getByLabel('Credential file (JSON)').setInputFiles({
    name: 'credential.json', mimeType: 'application/json', buffer: Buffer.from('{"type":"service_account"}'),
  });
  await dialog.getByLabel('Bundle ID').fill('com.example.shop');
  await dialog.getByLabel('P12 password').fill('p12-secret');
  await dialog.getByLabel('Production').check();
  await dialog.getByLabel('P12 certificate file').setInputFiles({
    name: 'push.p12', mimeType: 'application/x-pkcs12', buffer: Buffer.from([0x30, 0x82, 0x01, 0x00]),
  });
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  for (const title of ['Android Integrity', 'iOS Integrity', 'Android Push', 'iOS Push']) {
    await card(page, title).getByText('Configured', { exact: true }).waitFor();
    await card(page, title).getByText(/^Saved /).waitFor();
  }
  assert.deepEqual(configPosts, [`/v1/apps/${appId}/config`], 'one combined request and no other');

  step('the notification menu: over the page, under dialogs, closed by Escape, outside press and navigation');
  await bell.click();
  await menu.getByText('App app config has been updated successfully.').waitFor();
  const layers = await menu.evaluate((element) => {
    const box = element.getBoundingClientRect();
    const x = box.left + box.width / 2;
    const y = box.bottom - 10;
    const overPage = element.contains(document.elementFromPoint(x, y));
    const overlay = document.createElement('div');
    overlay.className = 'overlay';
    document.body.append(overlay);
    const underDialog = document.elementFromPoint(x, y) === overlay;
    overlay.remove();
    return { overPage, underDialog };
  });
  assert.deepEqual(layers, { overPage: true, underDialog: true });
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  await bell.click();
  await menu.waitFor();
  await page.locator('main').click({ position: { x: 10, y: 10 } });
  await menu.waitFor({ state: 'detached' });
  await bell.click();
  await menu.waitFor();
  await sidebar.getByRole('link', { name: 'Users' }).focus();
  await page.keyboard.press('Enter');
  await page.waitForURL(/\/settings\/users$/);
  await menu.waitFor({ state: 'detached' });

  step('every page is served with the security headers');
  for (const path of ['', 'org', 'settings/users', `apps/${appId}`, 'no/such/page']) {
    const response = await page.goto(`${network.url}${path}`);
    await expectPageHeaders(response);
    await page.getByRole('button', { name: 'Notifications' }).waitFor();
  }
  assert.ok(pageResponses.length >= 10, 'documents, script, style sheet and icons were served');
  for (const response of pageResponses) await expectPageHeaders(response);

  step('logging out removes the stored notifications');
  assert.ok(await page.evaluate(() => localStorage.getItem('notifications')), 'notifications were stored');
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByRole('dialog', { name: 'Confirm Logout' }).getByRole('button', { name: 'Log out' }).click();
  await page.getByRole('heading', { name: 'Please sign in to continue' }).waitFor();
  const stored = await page.evaluate(() =>
    ['notifications', 'read_notifications', 'last_viewed_notifications', 'auth_token'].map((key) => localStorage.getItem(key)));
  assert.deepEqual(stored, [null, null, null, null]);

  assert.deepEqual(problems, [], 'the page ran without policy violations or errors');
  step('done');
} catch (error) {
  failed = true;
  process.stderr.write(`e2e failed: ${error.stack || error}\n`);
  if (problems.length > 0) process.stderr.write(`page problems:\n${problems.join('\n')}\n`);
  network.printLogs();
} finally {
  await browser?.close();
  if (!(await network.stop())) failed = true;
}
process.exit(failed ? 1 : 0);

