// The run command as a new user meets it: started with what the build made, on ephemeral
// loopback ports, and its printed log-in steps followed to the letter: a screenshot of the
// sign-in dialog is saved as a PNG file and handed to the printed mobile-app command.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  firstMatch, freePort, launchBrowser, newPage, required, sanitizerEnvironment, sanitizerReport, sanitizerReports,
  watchStandardError,
} from './local_network.mjs';

const STEP_TIMEOUT_MS = 60000;
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const directory = mkdtempSync(join(tmpdir(), 'vumo-run-e2e-'));
const logs = new Map();
let run;
let app;
const standardErrors = new Map();
let browser;
let failed = false;

function step(name) {
  process.stdout.write(`e2e: ${name}\n`);
}

// Per child: 'close' comes once its output has been read to the end; at 'exit' the last of its
// standard error may still be on its way.
const closed = [];

function keepLog(name, child) {
  standardErrors.set(name, watchStandardError(child));
  closed.push(new Promise((resolve) => child.once('close', resolve)));
  let log = '';
  const keep = (chunk) => { log = (log + chunk.toString()).slice(-200000); logs.set(name, log); };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
}

// The reports in the console's and the local network's output, which the run command writes to
// log files in its storage: in a build with AddressSanitizer an undefined-behaviour report goes
// there (their standard error) and not to the sanitizer logs.
function runLogReports() {
  let reports = '';
  for (const entry of readdirSync(directory, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !['console.log', 'devnet.log'].includes(entry.name)) continue;
    const text = readFileSync(join(entry.parentPath ?? entry.path, entry.name), 'utf8');
    const found = text.search(sanitizerReport);
    if (found >= 0) reports += `----- ${entry.name} -----\n${text.slice(text.lastIndexOf('\n', found) + 1)}\n`;
  }
  return reports;
}

// Resolves once `url` answers at all.
async function answering(url, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      await fetch(url);
      return;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`${url} did not answer in ${timeoutMs} ms: ${error}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
}

try {
  step('start the run command on free ports, without building');
  const environment = {
    PATH: process.env.PATH,
    HOME: directory,
    VUMO_BUILD_DIR: required('VUMO_BUILD_DIR'),
    VUMO_SKIP_BUILD: '1',
    ZUB_SERVER_PORT: String(await freePort()),
    VUMO_DEVNET_RPC_PORT: String(await freePort()),
    VUMO_DEVNET_OBJECT_PORT: String(await freePort()),
    VUMO_DEVNET_RELAY_PORT: String(await freePort()),
    VUMO_DEVNET_ADMIN_PORT: String(await freePort()),
    // The local network, the console and the mobile app inherit these (read below).
    ...sanitizerEnvironment(join(directory, 'sanitizer')),
  };
  // A copy of the run command beside a set-up that does nothing: even without building, the run
  // command sets up its clipboard reader, and a test installs no system packages (the test
  // command's set-up has brought them).
  const scripts = join(directory, 'tree', 'scripts');
  mkdirSync(scripts, { recursive: true });
  copyFileSync(join(root, 'scripts', 'run.sh'), join(scripts, 'run.sh'));
  writeFileSync(join(scripts, 'setup.sh'), '#!/usr/bin/env bash\nexit 0\n');
  chmodSync(join(scripts, 'setup.sh'), 0o755);
  // Its own process group, so that the console and the local network stop with it.
  run = spawn('bash', [join(scripts, 'run.sh')], {
    cwd: directory, env: environment, detached: true, stdio: ['ignore', 'pipe', 'pipe'],
  });
  keepLog('run', run);
  const [printed] = await firstMatch(run, /Console:[\s\S]*Ctrl-C stops the console/, STEP_TIMEOUT_MS, 'run');
  const consoleUrl = printed.match(/Console:\s+(\S+)/)[1];
  const command = printed.match(/^\s+(\S*vumo_mobile_app_double .* --login-file <screenshot\.png>)$/m)?.[1];
  assert.ok(command, `the printed steps name the mobile-app command with a screenshot:\n${printed}`);
  await answering(consoleUrl, STEP_TIMEOUT_MS);

  step('open the sign-in dialog and save a screenshot of it');
  browser = await launchBrowser();
  const page = await newPage(browser, STEP_TIMEOUT_MS);
  await page.goto(consoleUrl);
  await page.getByRole('button', { name: 'Sign In' }).first().click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('img', { name: 'Login QR code' }).waitFor();
  const screenshot = join(directory, 'sign in.png');
  await dialog.screenshot({ path: screenshot });

  step('run the printed command with the screenshot');
  const line = command.replace('<screenshot.png>', `'${screenshot}'`);
  app = spawn('bash', ['-c', line], { cwd: directory, env: environment, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  keepLog('mobile app', app);
  await firstMatch(app, /login answered in group/, STEP_TIMEOUT_MS, 'mobile app');
  await page.getByRole('heading', { name: 'Finish admin app setup to continue' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('user_email')), 'admin@example.org');
  step('done');
} catch (error) {
  failed = true;
  process.stderr.write(`e2e failed: ${error.stack || error}\n`);
  for (const [name, log] of logs) process.stderr.write(`----- ${name} -----\n${log.slice(-20000)}\n`);
} finally {
  await browser?.close();
  for (const child of [app, run]) {
    if (child && child.exitCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      process.kill(-child.pid, 'SIGTERM');
      await ended;
    }
  }
  await Promise.all(closed);
  // The run command has waited for what it started: every report has been written.
  let reports = sanitizerReports(directory, 'sanitizer') + runLogReports();
  for (const [name, watched] of standardErrors) {
    if (watched.report) reports += `----- ${name}'s standard error -----\n${watched.report}\n`;
  }
  if (reports) {
    failed = true;
    process.stderr.write(`sanitizer reports in the run's processes:\n${reports}`);
  }
  rmSync(directory, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
