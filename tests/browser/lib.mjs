// Shared pieces of the browser tests: the real agent in a program folder of its own, a
// private CUPS scheduler whose raw queues deliver to sinks in this process, a small web
// server for test pages of another origin, and headless Chromium.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { setTimeout as sleep } from 'node:timers/promises';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

export const AGENT_BIN = process.env.VEXILO_AGENT_BIN;
export const SOURCE_DIR = process.env.VEXILO_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
export const ARTIFACTS = path.join(SOURCE_DIR, 'tests', 'artifacts');

if (!AGENT_BIN) throw new Error('VEXILO_AGENT_BIN must name the built agent executable');

// Processes, namespaces and folders that this test process made: if it ends early (a failed
// hook, a timeout of the runner), they are ended by PID and removed by name on the way out.
const started = new Set();
const namespaces = new Set();
const folders = new Set();
process.on('exit', () => {
  for (const child of started) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
  for (const name of namespaces) {
    spawnSync('ip', ['link', 'del', `${name}a`]);
    spawnSync('ip', ['netns', 'del', name]);
  }
});

function track(child) {
  started.add(child);
  child.on('exit', () => started.delete(child));
  return child;
}

// A folder under /tmp with mode 0755: CUPS filters run as "lp" and must traverse it.
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join('/tmp', prefix));
  fs.chmodSync(dir, 0o755);
  folders.add(dir);
  return dir;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A plain request that never throws: { status, body, headers } or { status: 0 } when
// nothing answered.
export async function request(url, options = {}) {
  try {
    const res = await fetch(url, { redirect: 'manual', ...options });
    return { status: res.status, body: await res.text(), headers: res.headers };
  } catch {
    return { status: 0, body: '', headers: new Headers() };
  }
}

async function waitUntil(predicate, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// ---------------------------------------------------------------------------------------
// Private CUPS scheduler

// One queue's printer: each connection's bytes become one job, kept as a file (written
// under a hidden name and renamed when the sender closes).
class Sink {
  constructor(dir) {
    this.dir = dir;
    this.count = 0;
    fs.mkdirSync(dir, { recursive: true });
    this.server = net.createServer((socket) => {
      const name = `job-${String(++this.count).padStart(4, '0')}`;
      const part = path.join(dir, `.${name}.part`);
      const chunks = [];
      socket.on('data', (chunk) => chunks.push(chunk));
      socket.on('end', () => {
        fs.writeFileSync(part, Buffer.concat(chunks));
        fs.renameSync(part, path.join(dir, name));
      });
      socket.on('error', () => {});
    });
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
  }

  jobs() {
    return fs
      .readdirSync(this.dir)
      .filter((name) => name.startsWith('job-'))
      .sort()
      .map((name) => fs.readFileSync(path.join(this.dir, name)));
  }

  close() {
    this.server.close();
  }
}

export class PrivateCups {
  static async start() {
    const cups = new PrivateCups();
    await cups.#start();
    return cups;
  }

  constructor() {
    // Short path: the socket path must stay under 108 bytes.
    this.root = tempDir('vxb');
    this.server = path.join(this.root, 'cups.sock');
    this.env = { CUPS_SERVER: this.server };
    this.sinks = new Map();
  }

  async #start() {
    const root = this.root;
    for (const sub of ['etc/ppd', 'spool/tmp', 'cache', 'run', 'log', 'sink']) {
      fs.mkdirSync(path.join(root, sub), { recursive: true });
    }
    fs.writeFileSync(
      path.join(root, 'etc/cups-files.conf'),
      [
        `ServerRoot ${root}/etc`,
        `RequestRoot ${root}/spool`,
        `TempDir ${root}/spool/tmp`,
        `CacheDir ${root}/cache`,
        `StateDir ${root}/run`,
        `AccessLog ${root}/log/access_log`,
        `ErrorLog ${root}/log/error_log`,
        `PageLog ${root}/log/page_log`,
        `Printcap ${root}/etc/printcap`,
        'ServerBin /usr/lib/cups',
        'DataDir /usr/share/cups',
        'User lp',
        'Group lp',
        'SystemGroup root',
        '',
      ].join('\n'),
    );
    fs.writeFileSync(
      path.join(root, 'etc/cupsd.conf'),
      [
        `Listen ${this.server}`,
        'Browsing No',
        'BrowseLocalProtocols none',
        'WebInterface No',
        'DefaultAuthType None',
        'MaxLogSize 0',
        'LogLevel warn',
        '<Location />',
        '  Order allow,deny',
        '  Allow all',
        '</Location>',
        '<Policy default>',
        '  <Limit All>',
        '    Order deny,allow',
        '  </Limit>',
        '</Policy>',
        '',
      ].join('\n'),
    );
    // Without a community the socket backend skips its SNMP probe.
    fs.writeFileSync(path.join(root, 'etc/snmp.conf'), 'Community\n');
    for (const name of ['raw.types', 'raw.convs']) {
      fs.copyFileSync(path.join('/etc/cups', name), path.join(root, 'etc', name));
    }
    const log = fs.openSync(path.join(root, 'log/cupsd.out'), 'w');
    this.proc = track(spawn(
      'cupsd',
      ['-f', '-c', `${root}/etc/cupsd.conf`, '-s', `${root}/etc/cups-files.conf`],
      { cwd: root, stdio: ['ignore', log, log] },
    ));
    fs.closeSync(log);
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    await waitUntil(
      () => this.#tool(['lpstat', '-r'], false).stdout.includes('scheduler is running'),
      20000,
      'the private cupsd',
    );
  }

  #tool(argv, mustSucceed = true) {
    const result = spawnSync(argv[0], argv.slice(1), {
      env: { ...process.env, ...this.env },
      encoding: 'utf8',
      timeout: 30000,
    });
    if (mustSucceed && result.status !== 0) {
      throw new Error(`${argv.join(' ')} exited with ${result.status}: ${result.stdout}${result.stderr}`);
    }
    return result;
  }

  // A raw queue: jobs arrive at its sink byte for byte.
  async addRawQueue(name) {
    const sink = new Sink(path.join(this.root, 'sink', name));
    await sink.listen();
    this.sinks.set(name, sink);
    // -E after -p: enable and accept jobs (before -p it would ask for encryption).
    this.#tool(['lpadmin', '-p', name, '-E', '-v', `socket://127.0.0.1:${sink.port}`]);
  }

  jobs(queue) {
    return this.sinks.get(queue).jobs();
  }

  async waitJobs(queue, count = 1, timeoutMs = 20000) {
    await waitUntil(() => this.jobs(queue).length >= count, timeoutMs, `${count} job(s) on ${queue}`);
    return this.jobs(queue);
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      await this.exited;
    }
    for (const sink of this.sinks.values()) sink.close();
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------
// The agent

// JSON the way the agent writes it: keys in ascending order, "<" ">" "&" escaped.
function preferencesText(prefs) {
  const sorted = Object.fromEntries(Object.keys(prefs).sort().map((k) => [k, prefs[k]]));
  return JSON.stringify(sorted).replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026');
}

export class Agent {
  // prefs: members of preferences.txt besides "port"; env: extra environment (CUPS_SERVER).
  static async start({ prefs = {}, env = {}, port } = {}) {
    const agent = new Agent();
    await agent.#start(prefs, env, port ?? (await freePort()));
    return agent;
  }

  async #start(prefs, env, port) {
    this.root = tempDir('vxa');
    this.programDir = this.root;
    this.home = path.join(this.root, 'home');
    this.workDir = path.join(this.root, 'work');
    this.userDir = path.join(this.root, 'data');
    for (const dir of [this.home, this.workDir, this.userDir]) fs.mkdirSync(dir, { recursive: true });
    // A real copy: the agent finds its program folder from its own executable.
    this.exe = path.join(this.root, path.basename(AGENT_BIN));
    fs.copyFileSync(AGENT_BIN, this.exe);
    fs.chmodSync(this.exe, 0o755);
    this.port = port;
    fs.writeFileSync(path.join(this.userDir, 'preferences.txt'), preferencesText({ port: String(port), ...prefs }));

    this.output = '';
    this.proc = track(
      spawn(this.exe, [], {
        cwd: this.workDir,
        env: { ...process.env, HOME: this.home, ...env },
        stdio: ['ignore', 'pipe', 'pipe'],
      }),
    );
    this.proc.stdout.on('data', (d) => (this.output += d));
    this.proc.stderr.on('data', (d) => (this.output += d));
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
    try {
      await waitUntil(
        async () => {
          if (!this.running) throw new Error(`the agent ended:\n${this.output}`);
          return (await request(this.url('/print/status'))).status === 200;
        },
        15000,
        'the agent',
      );
    } catch (error) {
      await this.stop();
      throw error;
    }
  }

  get running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  url(p = '/') {
    return `http://127.0.0.1:${this.port}${p}`;
  }

  // Stops the process (by its PID) and keeps the folder for a later look.
  async kill() {
    if (this.running) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }

  async stop() {
    await this.kill();
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------
// Test pages from another origin

// Serves the given pages (path -> HTML) on 127.0.0.1 and records what it was asked.
export class PageServer {
  static async start(pages = {}) {
    const server = new PageServer(pages);
    await new Promise((resolve) => server.server.listen(0, '127.0.0.1', resolve));
    server.port = server.server.address().port;
    return server;
  }

  constructor(pages) {
    this.pages = { ...pages };
    this.server = http.createServer((req, res) => {
      const page = this.pages[req.url.split('?')[0]];
      res.writeHead(page === undefined ? 404 : 200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(page ?? 'not found');
    });
  }

  url(p = '/') {
    return `http://127.0.0.1:${this.port}${p}`;
  }

  async close() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// ---------------------------------------------------------------------------------------
// Another agent on the local network: a network namespace joined to this one by a veth
// pair, where a stand-in answers on the agents' port 8201 with fixed texts and records
// what it was asked.

const STAND_IN = `
const http = require('node:http');
const routes = JSON.parse(process.argv[1]);
http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    process.stdout.write(JSON.stringify({ method: req.method, url: req.url, body }) + '\\n');
    const route = routes[req.url.split('?')[0]] ?? { status: 404, body: 'not found' };
    res.writeHead(route.status, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(route.body);
  });
}).listen(8201, '0.0.0.0', () => process.stdout.write('ready\\n'));
`;

function ip(args) {
  return spawnSync('ip', args, { encoding: 'utf8', timeout: 20000 });
}

export class OtherMachine {
  // routes: path -> { status, body } that the stand-in answers.
  static async start(routes) {
    const machine = new OtherMachine();
    machine.#claim();
    machine.#link();
    await machine.#serve(routes);
    return machine;
  }

  // The interface name claims a subnet, so that tests running side by side never share one.
  #claim() {
    for (let attempt = 0; attempt < 250; ++attempt) {
      const subnet = ((process.pid + attempt) % 250) + 1;
      const name = `vxpb${subnet}`;
      const added = ip(['link', 'add', `${name}a`, 'type', 'veth', 'peer', 'name', `${name}b`]);
      if (added.status === 0) {
        this.name = name;
        namespaces.add(name);
        this.here = `10.233.${subnet}.1`;
        this.address = `10.233.${subnet}.2`;
        return;
      }
      if (!added.stderr.includes('File exists')) throw new Error(`ip link add: ${added.stderr}`);
    }
    throw new Error('no free veth name');
  }

  #link() {
    const n = this.name;
    for (const args of [
      ['netns', 'add', n],
      ['link', 'set', `${n}b`, 'netns', n],
      ['addr', 'add', `${this.here}/30`, 'dev', `${n}a`],
      ['link', 'set', `${n}a`, 'up'],
      ['-n', n, 'addr', 'add', `${this.address}/30`, 'dev', `${n}b`],
      ['-n', n, 'link', 'set', `${n}b`, 'up'],
      ['-n', n, 'link', 'set', 'lo', 'up'],
    ]) {
      const result = ip(args);
      if (result.status !== 0) {
        this.remove();
        throw new Error(`ip ${args.join(' ')}: ${result.stderr}`);
      }
    }
  }

  async #serve(routes) {
    this.seen = [];
    this.proc = track(
      spawn('ip', ['netns', 'exec', this.name, process.execPath, '-e', STAND_IN, JSON.stringify(routes)], {
        stdio: ['ignore', 'pipe', 'inherit'],
      }),
    );
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    let buffered = '';
    let ready;
    const started = new Promise((resolve) => (ready = resolve));
    this.proc.stdout.on('data', (chunk) => {
      buffered += chunk;
      let end;
      while ((end = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, end);
        buffered = buffered.slice(end + 1);
        if (line === 'ready') ready();
        else this.seen.push(JSON.parse(line));
      }
    });
    await Promise.race([started, this.exited.then(() => Promise.reject(new Error('the stand-in ended')))]);
  }

  remove() {
    ip(['link', 'del', `${this.name}a`]); // takes the peer end along
    ip(['netns', 'del', this.name]);
    namespaces.delete(this.name);
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      await this.exited;
    }
    this.remove();
  }
}

// ---------------------------------------------------------------------------------------
// Chromium

// extraArgs: further switches, e.g. an address-space override that makes a test page count
// as a public web site.
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

export const DESKTOP = { width: 1280, height: 900 };
export const PHONE = { width: 400, height: 800 };

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}

// Every request the page makes to the agent's port, as "METHOD /path?query".
export function recordAgentRequests(page, port) {
  const seen = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.port !== String(port)) return;
    seen.push({ method: req.method(), host: url.hostname, path: url.pathname + url.search });
  });
  return seen;
}

export { os, path, fs, sleep, waitUntil };
