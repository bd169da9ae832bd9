// The page under its polling load: main-thread CPU of the browser's
// renderer with 200 gallery tiles, beside the same page static (its markup
// without scripts), over 10 s each.
//
//   QIRO_FRONTEND_HOST=build/asan/frontend/frontend_host \
//   QIRO_FRONTEND_DIST=build/asan/frontend/dist node bench/polling.mjs
import path from "node:path";
import { startBrowser, startHost, writePlainPng } from "../e2e/harness.mjs";

const host = await startHost();
for (let i = 0; i < 200; i++) writePlainPng(path.join(host.renders, `tile-${i}.png`), 96, 64);
const browser = await startBrowser({ width: 1920, height: 1080 });
const { page, context } = browser;
const cdp = await context.newCDPSession(page);
await cdp.send("Performance.enable");
const taskSeconds = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;

async function measure(label) {
  const before = await taskSeconds();
  const start = Date.now();
  await page.waitForTimeout(10_000);
  const share = (await taskSeconds()) - before;
  const percent = (100 * share) / ((Date.now() - start) / 1000);
  console.log(`${label}: ${percent.toFixed(1)}% of one core`);
  return percent;
}

await page.goto(host.url);
await page.waitForTimeout(4000);
console.log(`tiles shown: ${await page.getByTestId("render-item").count()}`);
const live = await measure("BM_PagePolling__qiro");
const markup = (await page.content()).replace(/<script[\s\S]*?<\/script>/g, "");
await page.route(`${host.url}/static`, (route) => route.fulfill({ body: markup, contentType: "text/html" }));
await page.goto(`${host.url}/static`);
await page.waitForTimeout(3000);
const still = await measure("BM_PagePolling__static_page");
console.log(`ratio: ${(live / Math.max(still, 0.01)).toFixed(1)}x the static page`);
await browser.close();
await host.stop();
