// The local network and a console started against it, as separate processes on ephemeral
// 127.0.0.1 ports, in a temporary directory that is removed afterwards.
import { spawn, execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// The sanitizers' options for the processes a test starts: the test's own (its suppressions)
// and then a log path, `prefix` plus each process's id. A process stopped by a signal, or one
// whose end nobody waits for, tells of a report by no exit status, so the test reads the files
// once its processes have ended (sanitizerReports). Outside a sanitizer build nothing reads them.
export function sanitizerEnvironment(prefix) {
  const entries = {};
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    const own = process.env[name];
    entries[name] = `${own ? `${own} ` : ''}log_path=${prefix}`;
  }
  return entries;
}

// What starts a sanitizer report: that of a fault, or of a sanitizer that failed in itself (a
// CHECK of its runtime, ThreadSanitizer's fatal errors, a leak check that could not run, a
// thread started after a multi-threaded fork, a shadow memory range that collides with a mapping).
export const sanitizerReport = new RegExp([
  'ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer', '(WARNING|FATAL): ThreadSanitizer', 'runtime error:',
  'Sanitizer:? CHECK failed', 'LeakSanitizer has encountered a fatal error',
  'starting new threads after multi-threaded fork', 'Shadow memory range interleaves',
].join('|'));

// The reports written under `prefix`, each file's text after its name; empty when none. A clean
// process may write there too: at exit LeakSanitizer and ThreadSanitizer list the suppressions
// it matched.
export function sanitizerReports(directory, prefix) {
  let reports = '';
  for (const name of readdirSync(directory)) {
    if (!name.startsWith(`${prefix}.`)) continue;
    const text = readFileSync(join(directory, name), 'utf8');
    if (sanitizerReport.test(text)) {
      reports += `----- ${name} -----\n${text}\n`;
    }
  }
  return reports;
}

// A child's standard error, read for reports as it arrives: in a build with AddressSanitizer and
// UndefinedBehaviorSanitizer together an undefined-behaviour report ignores log_path and goes there
// alone. `report` holds the text from the line that starts the first report on; empty while none.
export function watchStandardError(child) {
  const watched = { report: '' };
  let unread = '';
  child.stderr?.on('data', (chunk) => {
    if (watched.report) {
      watched.report = (watched.report + chunk.toString()).slice(0, 200000);
      return;
    }
    const text = unread + chunk.toString();
    const found = text.search(sanitizerReport);
    if (found >= 0) {
      watched.report = text.slice(text.lastIndexOf('\n', found) + 1);
    } else {
      // A report's first line may arrive in two chunks.
      unread = text.slice(text.lastIndexOf('\n') + 1).slice(-4096);
    }
  });
  return watched;
}

// What a child's end says against it, empty when nothing: one that a test stopped with SIGTERM
// exits with status 0 or dies of that signal; any other end (ThreadSanitizer's status 66 at exit,
// the status 1 of the other sanitizers, a crash, a kill after it outlasted its stop) fails.
export function endProblem(name, code, signal, terminated) {
  if (code === 0 || (terminated && signal === 'SIGTERM')) return '';
  return `${name} ended with ${signal ? `signal ${signal}` : `status ${code}`}\n`;
}

// Debian's chromium, or the one VUMO_CHROMIUM names.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VUMO_CHROMIUM || '/usr/bin/chromium',
    // The browser runs as whoever runs the tests, root included in containers.
    args: ['--no-sandbox', '--disable-dev-shm-usage'],
  });
}

// A page whose steps wait up to `stepTimeoutMs` and whose errors reach standard error.
export async function newPage(browser, stepTimeoutMs) {
  const page = await browser.newPage();
  page.setDefaultTimeout(stepTimeoutMs);
  page.on('pageerror', (error) => process.stderr.write(`page error: ${error.message}\n`));
  return page;
}

// A port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves with the first line the process writes that matches `pattern`; rejects when the
// process ends first or nothing matches within `timeoutMs`.
export function firstMatch(child, pattern, timeoutMs, name) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${name}: nothing matched ${pattern} in ${timeoutMs} ms:\n${seen}`)), timeoutMs);
    const onData = (chunk) => {
      seen += chunk.toString();
      const found = seen.match(pattern);
      if (found) {
        clearTimeout(timer);
        child.stdout.off('data', onData);
        resolve(found);
      }
    };
    child.stdout.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended with ${code} before it was ready:\n${seen}`));
    });
  });
}

function makeAuthority(directory) {
  const run = (...args) => execFileSync('openssl', args, { cwd: directory, stdio: 'ignore' });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
      '-subj', '/CN=e2e CA', '-keyout', 'ca.key', '-out', 'ca.pem');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
      '-keyout', 'admin.key', '-out', 'admin.csr');
  writeFileSync(join(directory, 'admin.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  run('x509', '-req', '-in', 'admin.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
      '-extfile', 'admin.ext', '-out', 'admin.pem');
}

export class LocalNetwork {
  constructor() {
    this.directory = mkdtempSync(join(tmpdir(), 'vumo-e2e-'));
    this.children = [];
    this.logs = new Map();
    // Per child: its name, what its standard error reported, how it ended.
    this.watched = [];
    this.sanitizers = sanitizerEnvironment(join(this.directory, 'sanitizer'));
  }

  track(name, child) {
    this.children.push(child);
    const watched = { name, child, stderr: watchStandardError(child), terminated: false, end: null };
    child.once('exit', (code, signal) => { watched.end = { code, signal }; });
    // The last of its standard error may still be on its way at 'exit'; 'close' comes once its
    // output has been read to the end.
    watched.closed = new Promise((resolve) => child.once('close', resolve));
    this.watched.push(watched);
    let log = '';
    const keep = (chunk) => { log = (log + chunk.toString()).slice(-200000); this.logs.set(name, log); };
    child.stdout?.on('data', keep);
    child.stderr?.on('data', keep);
    return child;
  }

  async start() {
    makeAuthority(this.directory);
    const authKey = randomBytes(32).toString('base64');
    writeFileSync(join(this.directory, 'admin-auth.key'), `${authKey}\n`);
    const devnet = this.track('devnet', spawn(required('VUMO_DEVNET'), [
      '--rpc-port', '0', '--object-port', '0', '--relay-port', '0', '--admin-port', '0',
      '--admin-tls-cert', join(this.directory, 'admin.pem'), '--admin-tls-key', join(this.directory, 'admin.key'),
      '--admin-auth-key-file', join(this.directory, 'admin-auth.key'),
    ], { env: { ...process.env, ...this.sanitizers }, stdio: ['ignore', 'pipe', 'pipe'] }));
    const [, rpc, object, relay, issuer, admin] = await firstMatch(
      devnet, /rpc=(\d+) object=(\d+) relay=(\d+) issuer=([0-9a-f]{66}) admin=(\d+)/, 20000, 'devnet');
    this.endpoints = {
      rpc: `http://127.0.0.1:${rpc}/`,
      object: `http://127.0.0.1:${object}/`,
      relay: `ws://127.0.0.1:${relay}/`,
    };
    this.issuerUrl = `${this.endpoints.object}development/credentials`;
    this.issuer = issuer;

    this.port = await freePort();
    this.consoleDirectory = join(this.directory, 'console');
    mkdirSync(join(this.consoleDirectory, 'storage'), { recursive: true });
    this.consoleEnvironment = {
      PATH: process.env.PATH,
      LOG_LEVEL: 'debug',
      ZUB_SERVER_PORT: String(this.port),
      ZUB_JWT_SECRET: randomBytes(48).toString('base64'),
      ZUB_ENCRYPTION_KEY: randomBytes(32).toString('base64'),
      ZUB_VUMO_API_AUTH_KEY: authKey,
      ZUB_VUMO_API_HOST: `127.0.0.1:${admin}`,
      ZUB_VUMO_API_CA_FILE: join(this.directory, 'ca.pem'),
      ZUB_VUMO_ENVIRONMENT: 'development',
      ZUB_VUMO_RPC_URL: this.endpoints.rpc,
      ZUB_VUMO_OBJECT_STORE_URL: this.endpoints.object,
      ZUB_VUMO_RELAY_URL: this.endpoints.relay,
      ZUB_VUMO_DEVELOPMENT_ISSUER: issuer,
    };
    await this.startConsole();
    this.url = `http://127.0.0.1:${this.port}/`;
    return this;
  }

  // The console on its port with its database, again after a stop: what it stored and the
  // sessions it issued are still good.
  async startConsole() {
    this.consoleStarts = (this.consoleStarts ?? 0) + 1;
    const name = this.consoleStarts === 1 ? 'console' : `console-${this.consoleStarts}`;
    this.consoleProcess = this.track(name, spawn(required('VUMO_CONSOLE'), [], {
      cwd: this.consoleDirectory, env: { ...this.consoleEnvironment, ...this.sanitizers }, stdio: ['ignore', 'pipe', 'pipe'],
    }));
    await firstMatch(this.consoleProcess, /msg="Starting server"/, 60000, name);
  }

  // Stops the console as an operator would and resolves once it has ended.
  async stopConsole() {
    const child = this.consoleProcess;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    this.terminate(child);
    await ended;
  }

  terminate(child) {
    const watched = this.watched.find((entry) => entry.child === child);
    if (watched) watched.terminated = true;
    child.kill('SIGTERM');
  }

  // Runs SQL on the running console's own database, as an operator with shell access would.
  consoleSql(statement) {
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(this.consoleDirectory, 'storage', 'app.db'), statement]);
  }

  // The administrator's mobile app, logging in with the code the page shows (its image address).
  async mobileApp(loginCode, email) {
    const store = mkdtempSync(join(this.directory, 'app-'));
    const app = this.track(`app-${this.children.length}`, spawn(required('VUMO_MOBILE_APP_DOUBLE'), [
      '--rpc', this.endpoints.rpc, '--object', this.endpoints.object, '--relay', this.endpoints.relay,
      '--issuer', this.issuerUrl, '--store', store, '--email', email, '--login', loginCode,
    ], { env: { ...process.env, ...this.sanitizers }, stdio: ['ignore', 'pipe', 'pipe'] }));
    await firstMatch(app, /login answered in group/, 30000, 'mobile app');
    return app;
  }

  // An application developer's SDK waiting to be paired; resolves with its pairing code.
  async sdk() {
    const store = mkdtempSync(join(this.directory, 'sdk-'));
    const sdk = this.track(`sdk-${this.children.length}`, spawn(required('VUMO_SDK_DOUBLE'), [
      '--rpc', this.endpoints.rpc, '--object', this.endpoints.object, '--relay', this.endpoints.relay,
      '--store', store,
    ], { env: { ...process.env, ...this.sanitizers }, stdio: ['ignore', 'pipe', 'pipe'] }));
    const [, code] = await firstMatch(sdk, /pairing code: (\S+)/, 30000, 'sdk');
    return { process: sdk, code };
  }

  printLogs() {
    for (const [name, log] of this.logs) process.stderr.write(`----- ${name} -----\n${log.slice(-20000)}\n`);
  }

  // Stops every process and resolves once they have ended and their output has been read (one that
  // outlasts `limitMs` after SIGTERM is killed), with false when a sanitizer reported in any of
  // them, its shutdown included (in its log or on its standard error), or one of them ended
  // otherwise than cleanly (endProblem): what went wrong goes to standard error and the test fails.
  async stop(limitMs = 60000) {
    await Promise.all(this.children.map((child) => {
      if (child.exitCode !== null || child.signalCode !== null) return undefined;
      return new Promise((resolve) => {
        const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
        child.once('exit', () => { clearTimeout(timer); resolve(); });
        this.terminate(child);
      });
    }));
    await Promise.all(this.watched.map((watched) => watched.closed));
    let reports = sanitizerReports(this.directory, 'sanitizer');
    let ends = '';
    for (const { name, stderr, terminated, end } of this.watched) {
      if (stderr.report) reports += `----- ${name}'s standard error -----\n${stderr.report}\n`;
      if (end) ends += endProblem(name, end.code, end.signal, terminated);
    }
    if (reports) process.stderr.write(`sanitizer reports in the test's processes:\n${reports}`);
    if (ends) process.stderr.write(`processes of the test that did not end cleanly:\n${ends}`);
    rmSync(this.directory, { recursive: true, force: true });
    return !reports && !ends;
  }
}

// Every place the page shows `name` (found by its title) shows all of it inside the window: a name
// too long for its line wraps, it is never cut short.
export async function expectNameInFull(page, name) {
  const shown = page.locator(`[title="${name}"]`);
  let visible = 0;
  for (const element of await shown.all()) {
    const box = await element.boundingBox();
    if (box === null) continue; // folded away, as the navigation is in a narrow window
    visible += 1;
    const fit = await element.evaluate((e) => ({ text: e.textContent, cut: e.scrollWidth - e.clientWidth }));
    if (fit.text !== name || fit.cut > 0 || box.x < 0 || box.x + box.width > page.viewportSize().width) {
      throw new Error(`"${name}" is not shown in full: ${JSON.stringify({ ...fit, box })}`);
    }
  }
  if (visible === 0) throw new Error(`"${name}" is not shown`);
}
