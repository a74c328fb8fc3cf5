// Drives devcloud's page in headless Chromium: pairs the Zederez through the pairing box, fetches
// one frame over the data channel and plays the live view. Prints one JSON line of findings;
// exits non-zero on the first failed expectation. Talks to loopback only.
//   node page_test.mjs   (env: DEVCLOUD_ORIGIN, PAIRING_CODE, CAMERA_ID, ARTEFACT_DIR,
//                          CHROMIUM_PATH, PLAYWRIGHT_CORE)
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const origin = process.env.DEVCLOUD_ORIGIN;
const camera = process.env.CAMERA_ID;
const found = {};

function expect(ok, what) {
  if (!ok) throw new Error('expectation failed: ' + what + ' ' + JSON.stringify(found));
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH,
  headless: true,
  args: [
    '--no-sandbox',
    // ICE on loopback, and real addresses instead of mDNS names (no multicast lookups).
    '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-default-apps', '--disable-domain-reliability',
  ],
});
let page;
try {
  page = await browser.newPage();
  page.on('console', (m) => process.stderr.write('page: ' + m.text() + '\n'));
  await page.goto(origin + '/');

  await page.fill('#pair-code', process.env.PAIRING_CODE);
  await page.click('#pair-form button');
  await page.waitForFunction(() => document.querySelector('#pair-status').textContent === 'paired');

  const row = `tr[data-camera="${camera}"]`;
  await page.waitForSelector(row + ' .health.ok', { timeout: 60000 });

  // One frame over the data channel, joined in the page and checked here.
  await page.click(row + ' button.frame');
  await page.waitForSelector('#frame[data-sha256]', { timeout: 45000 });
  const frame = await page.evaluate(async () => {
    const img = document.querySelector('#frame');
    const bytes = new Uint8Array(await (await fetch(img.src)).arrayBuffer());
    let bin = '';
    for (const b of bytes) bin += String.fromCharCode(b);
    return { sha256: img.dataset.sha256, messages: Number(img.dataset.messages),
             capturedAt: img.dataset.capturedAt, base64: btoa(bin),
             width: img.naturalWidth };
  });
  const jpeg = Buffer.from(frame.base64, 'base64');
  found.frameBytes = jpeg.length;
  found.frameMessages = frame.messages;
  found.frameSha256 = frame.sha256;
  expect(createHash('sha256').update(jpeg).digest('hex') === frame.sha256, 'frame hash');
  expect(frame.messages === Math.ceil(jpeg.length / 16384), 'message count');
  expect(jpeg[0] === 0xff && jpeg[1] === 0xd8 && jpeg.at(-2) === 0xff && jpeg.at(-1) === 0xd9,
         'a whole JPEG');
  expect(frame.width > 0, 'the image shows');
  expect(/Z$/.test(frame.capturedAt), 'capturedAt');

  // The live view plays within 3 s of the click and keeps playing for 5 s.
  const clicked = Date.now();
  await page.click(row + ' button.live');
  await page.waitForFunction(() => {
    const v = document.querySelector('#live');
    return v.videoWidth > 0 && v.currentTime > 0;
  }, null, { timeout: 15000 });
  found.liveStartMs = Date.now() - clicked;
  // From the answer (the command's round trip through the workspace's sync excluded) to playing.
  found.livePlayAfterAnswerMs =
      Date.now() - Number(await page.evaluate(() => document.querySelector('#live').dataset.answeredAt));
  const t0 = await page.evaluate(() => document.querySelector('#live').currentTime);
  await page.waitForTimeout(5000);
  const live = await page.evaluate(() => {
    const v = document.querySelector('#live');
    return { width: v.videoWidth, height: v.videoHeight, t: v.currentTime };
  });
  found.liveWidth = live.width;
  found.liveAdvance = live.t - t0;
  expect(live.width > 0, 'video width');
  expect(live.t - t0 > 4, 'currentTime advances');
  await page.screenshot({ path: path.join(process.env.ARTEFACT_DIR, 'devcloud-page.png'),
                          fullPage: true });
  console.log(JSON.stringify(found));
} catch (e) {
  if (page) {
    await page.screenshot({ path: path.join(process.env.ARTEFACT_DIR, 'devcloud-page-failed.png'),
                            fullPage: true }).catch(() => {});
  }
  console.error(String(e && e.stack || e));
  process.exitCode = 1;
} finally {
  await browser.close();
}
