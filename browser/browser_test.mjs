// The program as people use it, in Debian's headless Chromium: a phone
// uploads photos through the page the QR code opens, and the computer uses
// its home, settings, logs, notes and summary pages. The real program runs
// in a temporary folder on a free loopback port; screenshots of every page
// go to the output folder (BROWSER_TEST_OUTPUT, default build/browser-test).
//
//   node browser_test.mjs            (make test-browser builds and runs it)
import { spawn, execFileSync } from "node:child_process";
import { strict as assert } from "node:assert";
import * as fs from "node:fs";
import * as net from "node:net";
import * as os from "node:os";
import * as path from "node:path";
import * as zlib from "node:zlib";
import { fileURLToPath } from "node:url";
import { chromium, devices } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const exe = process.env.PAGELARK_EXE || path.join(root, "build", "pagelark");
const chromiumPath = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
const outputDir = path.resolve(process.env.BROWSER_TEST_OUTPUT || path.join(root, "build", "browser-test"));

// ---------------------------------------------------------------- helpers

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
// An RGB PNG of noise, about width*height*3 bytes (noise does not
// compress), so the upload is large enough for the progress bar to move.
function noisePng(width, height, seed) {
  let state = seed >>> 0 || 1;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let i = 0; i < raw.length; i++) {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    raw[i] = i % (width * 3 + 1) === 0 ? 0 : state & 0xff;
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; // 8-bit RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw, { level: 1 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

async function waitForServer(base, child) {
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null) throw new Error(`the program exited with status ${child.exitCode}`);
    try {
      const res = await fetch(base + "/");
      if (res.ok) return;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("the program did not answer within 15 s");
}

let failures = 0;
async function step(name, body) {
  const started = Date.now();
  try {
    await body();
    console.log(`ok    ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    failures++;
    console.log(`FAIL  ${name}\n      ${String(error.stack || error).split("\n").join("\n      ")}`);
  }
}

// ---------------------------------------------------------------- setup

fs.rmSync(outputDir, { recursive: true, force: true });
fs.mkdirSync(outputDir, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), "pagelark-browser-"));
const notesDir = path.join(work, "out");
const configPath = path.join(work, "config.json");
const photos = [1, 2, 3].map((n) => {
  const file = path.join(work, `page-${n}.png`);
  fs.writeFileSync(file, noisePng(700, 500, n * 7919));
  return file;
});

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const env = { ...process.env };
for (const name of Object.keys(env)) if (name.startsWith("PAGELARK_") || name === "OPENAI_API_KEY") delete env[name];
Object.assign(env, {
  PAGELARK_OUTPUT_DIR: notesDir,
  PAGELARK_CONFIG_PATH: configPath,
  PAGELARK_PORT: String(port),
  PAGELARK_PUBLIC_HOST: "127.0.0.1",
  BROWSER: "true", // the program's own "open the home page" goes nowhere
});
const program = spawn(exe, [], { env, stdio: ["ignore", "pipe", "pipe"] });
let programOutput = "";
program.stdout.on("data", (d) => (programOutput += d));
program.stderr.on("data", (d) => (programOutput += d));

let browser;
try {
  await waitForServer(base, program);
  // Playwright starts Chromium with a new, empty profile folder of its own.
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });

  // ------------------------------------------------------------ the phone
  const phone = await browser.newContext({ ...devices["Pixel 5"] });
  const phonePage = await phone.newPage();

  await step("phone: three photos upload with a progress bar and land on the success page", async () => {
    await phonePage.goto(base + "/upload");
    await phonePage.screenshot({ path: path.join(outputDir, "phone-upload.png"), fullPage: true });
    await phonePage.locator('input[name="files"][multiple]').setInputFiles(photos);
    assert.equal(await phonePage.locator("#chosen").textContent(), "3 photos chosen.");

    // Every state the bar goes through, reported from inside the page.
    const seen = [];
    await phonePage.exposeFunction("reportProgress", (value, text) => seen.push({ value, text }));
    await phonePage.evaluate(() => {
      const bar = document.getElementById("progress-bar");
      const text = document.getElementById("progress-text");
      const report = () => window.reportProgress(bar.getAttribute("value"), text.textContent);
      new MutationObserver(report).observe(bar, { attributes: true });
      new MutationObserver(report).observe(text, { childList: true, characterData: true, subtree: true });
    });
    await phonePage.locator("#send").click();
    await phonePage.locator("h1", { hasText: "Done" }).waitFor({ timeout: 60000 });
    await phonePage.screenshot({ path: path.join(outputDir, "phone-success.png"), fullPage: true });

    assert.ok(seen.some((s) => s.value === "100"), `the bar reached 100: ${JSON.stringify(seen)}`);
    assert.ok(seen.some((s) => s.text === "Uploading… 100%"), "the text said 100%");
    assert.ok(seen.some((s) => s.text.startsWith("Processing your notes")), "processing was shown");
    const counts = await phonePage.locator(".counts li").allTextContents();
    assert.deepEqual(counts.map((c) => c.replace(/\s+/g, " ").trim()),
      ["3 uploaded", "3 processed", "0 skipped as duplicates"]);
    const originals = fs.readdirSync(path.join(notesDir, "Notes", "originals"));
    assert.equal(originals.length, 3, `stored originals: ${originals}`);
  });

  await step("phone: the same photos again are skipped as duplicates", async () => {
    await phonePage.goto(base + "/upload");
    await phonePage.locator('input[name="files"][multiple]').setInputFiles(photos);
    await phonePage.locator("#send").click();
    await phonePage.locator(".counts").waitFor({ timeout: 60000 });
    const counts = await phonePage.locator(".counts li").allTextContents();
    assert.deepEqual(counts.map((c) => c.replace(/\s+/g, " ").trim()),
      ["3 uploaded", "0 processed", "3 skipped as duplicates"]);
    await phonePage.screenshot({ path: path.join(outputDir, "phone-duplicates.png"), fullPage: true });
  });

  await step("phone without JavaScript: the plain form posts and shows the result", async () => {
    const plain = await browser.newContext({ ...devices["Pixel 5"], javaScriptEnabled: false });
    const page = await plain.newPage();
    await page.goto(base + "/upload");
    const extra = path.join(work, "page-4.png");
    fs.writeFileSync(extra, noisePng(120, 90, 4242));
    await page.locator('input[name="files"][multiple]').setInputFiles([extra]);
    await Promise.all([page.waitForNavigation(), page.locator("#send").click()]);
    const counts = await page.locator(".counts li").allTextContents();
    assert.deepEqual(counts.map((c) => c.replace(/\s+/g, " ").trim()),
      ["1 uploaded", "1 processed", "0 skipped as duplicates"]);
    await plain.close();
  });

  // --------------------------------------------------------- the computer
  const desktop = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await desktop.newPage();
  page.on("dialog", (dialog) => dialog.accept());

  await step("computer: the home page's QR code decodes to the upload address", async () => {
    await page.goto(base + "/");
    await page.screenshot({ path: path.join(outputDir, "home.png"), fullPage: true });
    const shot = path.join(outputDir, "home-qr.png");
    await page.locator("img.qr").screenshot({ path: shot });
    const decoded = execFileSync("zbarimg", ["--quiet", "--raw", shot], { encoding: "utf8" }).trim();
    assert.equal(decoded, `${base}/upload`);
  });

  await step("computer: Update Master Summary lands on its message", async () => {
    await page.goto(base + "/");
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Update Master Summary" }).click()]);
    assert.equal(await page.locator('.notice[role="status"]').textContent(), "Master summary updated.");
    assert.equal(new URL(page.url()).pathname, "/");
    await page.screenshot({ path: path.join(outputDir, "home-summary-updated.png"), fullPage: true });
  });

  await step("computer: the settings form saves from the browser", async () => {
    await page.goto(base + "/settings");
    await page.locator("#summary_guidance").fill("List every deadline first.");
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Save settings" }).click()]);
    assert.equal(await page.locator(".error").count(), 0, await page.content());
    assert.match(await page.locator(".notice").textContent(), /^Settings saved\./);
    await page.screenshot({ path: path.join(outputDir, "settings-saved.png"), fullPage: true });
    const saved = JSON.parse(fs.readFileSync(configPath, "utf8"));
    assert.equal(saved.summary_guidance, "List every deadline first.");
    assert.equal(saved.mock_mode, true);
  });

  await step("computer: the logs page lists events and clears", async () => {
    await page.goto(base + "/logs");
    assert.match(await page.locator("pre.log").textContent(), /Settings saved mode=mock/);
    await page.screenshot({ path: path.join(outputDir, "logs.png"), fullPage: true });
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Clear log" }).click()]);
    await page.goto(base + "/logs");
    const lines = (await page.locator("pre.log").textContent()).trim().split("\n");
    assert.equal(lines.length, 1, lines.join("\n"));
    assert.match(lines[0], /Logs cleared from the Logs page\.$/);
    await page.screenshot({ path: path.join(outputDir, "logs-cleared.png"), fullPage: true });
  });

  await step("computer: notes list, search, a note's page and the master summary", async () => {
    await page.goto(base + "/notes");
    assert.equal(await page.locator("a.note-link").count(), 2);
    await page.screenshot({ path: path.join(outputDir, "notes.png"), fullPage: true });

    await page.locator('input[name="q"]').fill("BULLET two");
    await Promise.all([page.waitForNavigation(), page.locator('input[name="q"]').press("Enter")]);
    assert.equal(await page.locator("a.note-link").count(), 2);
    assert.match(await page.locator("main").textContent(), /bullet two/i);
    await page.screenshot({ path: path.join(outputDir, "notes-search.png"), fullPage: true });

    await Promise.all([page.waitForNavigation(), page.locator("a.note-link").last().click()]);
    assert.match(new URL(page.url()).pathname, /^\/notes\/[^/]+$/);
    assert.equal(await page.locator("h2", { hasText: "Mock Cleaned Note" }).count(), 1);
    const thumbs = page.locator("img.thumb");
    assert.equal(await thumbs.count(), 3);
    for (const img of await thumbs.all()) {
      await img.scrollIntoViewIfNeeded(); // they load lazily
      await img.evaluate((el) => el.complete ? null : new Promise((r) => el.addEventListener("load", r, { once: true })));
      assert.ok(await img.evaluate((el) => el.naturalWidth > 0 && el.naturalWidth <= 400), "every thumbnail loads");
    }
    await page.screenshot({ path: path.join(outputDir, "note.png"), fullPage: true });

    await page.goto(base + "/summary");
    assert.match(await page.locator("main").textContent(), /Mock master summary/);
    await page.screenshot({ path: path.join(outputDir, "summary.png"), fullPage: true });
  });
} finally {
  if (browser) await browser.close();
  program.kill("SIGTERM");
  await new Promise((r) => (program.exitCode !== null ? r() : program.on("exit", r)));
  fs.rmSync(work, { recursive: true, force: true });
}

if (failures) {
  console.log(`\n${failures} step(s) failed. Program output:\n${programOutput}`);
  process.exit(1);
}
console.log(`\nAll steps passed; screenshots in ${outputDir}`);
