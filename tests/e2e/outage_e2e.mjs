// The console stops while an administrator is half way through a dialog on an application's page,
// and starts again 40 s later (the page's clock is moved on by the test, so its timers live
// through the whole outage). The page and the dialog stay, with what was typed; a save tried
// meanwhile says why it failed in the words of the banner that says the console cannot be
// reached, both go when it is back, and the page never says the application is not found. A
// delete tried on the users page during a second outage says so on the page until the console is
// back. Then, in a phone-wide window, the organisation's and the application's names are read in
// full.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { LocalNetwork, expectNameInFull, launchBrowser, newPage } from './local_network.mjs';

const STEP_TIMEOUT_MS = 60000;
const OUTAGE_MS = 40000;
const NARROW = { width: 390, height: 844 };
const WIDE = { width: 1280, height: 800 };
const ORG_NAME = 'Newcomb Labs';
const APP_NAME = 'Newcomb Shop';
const PACKAGE_NAME = 'com.newcomb.shop';
const UNREACHABLE = "Connecting to Backend... We're having trouble reaching the server. Please wait while we try to reconnect.";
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
  await page.setViewportSize(WIDE);
  // The page's clock runs as usual until the test moves it on.
  await page.clock.install();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));

  step('sign in, create an organisation and an application');
  await page.goto(network.url);
  await page.getByRole('button', { name: 'Sign In' }).first().click();
  const qr = page.getByRole('img', { name: 'Login QR code' });
  await qr.waitFor();
  await network.mobileApp(await qr.getAttribute('src'), 'admin@example.org');
  await page.getByLabel('Organization name').fill(ORG_NAME);
  await page.getByRole('button', { name: 'Create Organization' }).click();
  await page.getByRole('heading', { name: 'Welcome to your Vumo Admin App' }).waitFor();
  await page.getByRole('button', { name: 'Add an app' }).first().click();
  await page.getByLabel('App name').fill(APP_NAME);
  await page.getByRole('button', { name: 'Create App' }).click();
  await page.waitForURL(/\/apps\/[0-9a-f-]{36}$/);
  const appId = page.url().split('/').pop();
  await page.getByText('Good').first().waitFor();

  step('open a dialog on the application page and type into it');
  // Whatever the page shows from here on, however briefly, is watched for the words.
  await page.evaluate(() => {
    window.notFoundSeen = false;
    const check = () => {
      if (document.body.textContent.includes('App not found')) window.notFoundSeen = true;
    };
    new MutationObserver(check).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await page.getByRole('button', { name: 'Add new Android Integrity' }).click();
  const dialog = page.getByRole('dialog', { name: 'Android Integrity Config' });
  const input = dialog.getByLabel('Package name');
  await input.fill(PACKAGE_NAME);

  step('the console stops; the page lives through 40 s of it');
  // The application is read again every 30 s, and once more after a failure.
  let appReadsFailed = 0;
  let twoAppReadsFailed;
  const appReadFailedTwice = new Promise((resolve) => (twoAppReadsFailed = resolve));
  page.on('requestfailed', (request) => {
    if (new URL(request.url()).pathname === `/v1/apps/${appId}` && ++appReadsFailed === 2) twoAppReadsFailed();
  });
  await network.stopConsole();
  await page.clock.runFor(OUTAGE_MS);
  await appReadFailedTwice;
  const banner = page.getByRole('status').filter({ hasText: UNREACHABLE });
  const notFound = page.getByText('App not found');
  await banner.or(notFound).first().waitFor();
  assert.equal(await page.evaluate(() => window.notFoundSeen), false, 'the page said "App not found"');
  await banner.waitFor();
  assert.ok(await dialog.isVisible(), 'the dialog is still open');
  assert.equal(await input.inputValue(), PACKAGE_NAME, 'the dialog keeps what was typed');
  await page.getByRole('heading', { name: APP_NAME }).waitFor();

  step('a save during the outage says why it failed');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.getByRole('alert').filter({ hasText: UNREACHABLE }).waitFor();
  assert.equal(await input.inputValue(), PACKAGE_NAME);
  const outageShot = resolve('console-outage.png');
  await page.screenshot({ path: outageShot });
  step(`outage screenshot: ${outageShot}`);

  step('the console starts again: the banner and the dialog\'s error go, the dialog saves');
  await network.startConsole();
  await banner.waitFor({ state: 'detached' });
  await dialog.getByRole('alert').waitFor({ state: 'detached' });
  assert.equal(await input.inputValue(), PACKAGE_NAME, 'the dialog is still there with what was typed');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('.card', { has: page.getByRole('heading', { name: 'Android Integrity', exact: true }) })
    .getByText('Configured', { exact: true }).waitFor();
  assert.equal(await page.evaluate(() => window.notFoundSeen), false, 'the page never said "App not found"');

  step('a delete tried on the users page while the console is down: its error goes once it is back');
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Users' }).click();
  const deleteAdmin = page.getByRole('button', { name: 'Delete admin@example.org' });
  await deleteAdmin.waitFor();
  await network.stopConsole();
  await deleteAdmin.click();
  await page.getByRole('dialog', { name: 'Delete user' }).getByRole('button', { name: 'Delete' }).click();
  const pageError = page.getByRole('alert').filter({ hasText: UNREACHABLE });
  await pageError.waitFor();
  await banner.waitFor();
  await network.startConsole();
  await banner.waitFor({ state: 'detached' });
  await pageError.waitFor({ state: 'detached' });
  await deleteAdmin.waitFor();
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: APP_NAME }).click();
  await page.getByRole('heading', { name: APP_NAME }).waitFor();

  step('a phone-wide window shows the names in full');
  await page.setViewportSize(NARROW);
  await expectNameInFull(page, APP_NAME);
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Dashboard' }).click();
  await page.getByRole('heading', { name: 'Welcome to your Vumo Admin App' }).waitFor();
  await expectNameInFull(page, ORG_NAME);
  await expectNameInFull(page, APP_NAME);
  const narrowShot = resolve('console-outage-narrow.png');
  await page.screenshot({ path: narrowShot, fullPage: true });
  step(`narrow window screenshot: ${narrowShot}`);
  await page.getByRole('link', { name: 'View organization' }).click();
  await page.getByText('Organization ID').waitFor();
  await expectNameInFull(page, ORG_NAME);

  assert.deepEqual(pageErrors, [], 'the page ran without errors');
  step('done');
} catch (error) {
  failed = true;
  process.stderr.write(`e2e failed: ${error.stack || error}\n`);
  network.printLogs();
} finally {
  await browser?.close();
  if (!(await network.stop())) failed = true;
}
process.exit(failed ? 1 : 0);
