// What other web pages in the same browser can do with the node: a page
// from another origin asking for the validator's stake consent is refused
// (and so cannot stake behind the node), by fetch or by an image that the
// node would otherwise have signed for unseen, as is a page reaching the
// node under another host name (a name rebound to 127.0.0.1); a page that
// frames the wallet gets nothing; the node's own page, opened from the
// address the node printed, reads its consent.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { cleanup, freePort, newNetwork, startNode, launchBrowser, eventually } from './harness.mjs';

const OWNER = 'ab'.repeat(32);
const REFUSED = '{"error":"Only the person running this node can stake behind it"}';

// Answers of the node's "chain" routes with `code`, as its metrics count them.
async function chainAnswers(port, code) {
  const text = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
  const found = new RegExp(`^z1_http_requests_total\\{group="chain",code="${code}"\\} ([0-9]+)$`, 'm').exec(text);
  return found ? Number(found[1]) : 0;
}

// A web server on its own loopback port (another origin) with one page that
// asks the node for its consent and frames the wallet.
async function otherSite(nodeUrl) {
  const page = `<!doctype html><title>other</title>
<script>
  window.asked = fetch(${JSON.stringify(`${nodeUrl}/api/node/stake-proof/${OWNER}`)})
    .then(async (r) => ({ status: r.status, body: await r.text() }))
    .catch((e) => ({ status: 0, body: String(e) }));
</script>
<iframe id="wallet" src="${nodeUrl}/"></iframe>`;
  // An image needs no permission to be sent, and its answer is never read:
  // only the node can tell whether it signed.
  const image = `<!doctype html><title>image</title>
<img src="${nodeUrl}/api/node/stake-proof/${OWNER}" onload="window.done = 'load'" onerror="window.done = 'error'">`;
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(req.url === '/image' ? image : page);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, url: `http://127.0.0.1:${server.address().port}/` };
}

describe('the node and other web pages', () => {
  let node, browser, site;

  before(async () => {
    const port = await freePort();
    const net = newNetwork(port);
    node = await startNode({ data: net.validatorData, port, name: 'node1' });
    // The harness's browser sends evil.example to 127.0.0.1.
    browser = await launchBrowser();
    site = await otherSite(node.url);
  });

  after(async () => {
    site?.server.close();
    await cleanup();
  });

  it('refuses the consent to a page from another origin, and that page cannot frame the wallet', async () => {
    const page = await browser.newPage();
    // Loaded: the page and its frame, whatever the frame was let show.
    await page.goto(site.url, { waitUntil: 'load' });
    const asked = await page.evaluate(() => window.asked);
    assert.equal(asked.status, 403, asked.body.slice(0, 200));
    assert.equal(asked.body, REFUSED);
    // The framed wallet never runs: its frame is the browser's error page.
    const frame = page.frames().find((f) => f !== page.mainFrame());
    const hasWallet = await frame.evaluate(() => document.getElementById('tile-height') !== null).catch(() => false);
    assert.equal(hasWallet, false);
    assert.match(frame.url(), /^chrome-error:/);
    await page.close();
  });

  it('refuses the consent under a host name that is not this computer', async () => {
    const page = await browser.newPage();
    await page.goto(`http://evil.example:${node.port}/`);
    const asked = await page.evaluate(async (owner) => {
      const r = await fetch(`/api/node/stake-proof/${owner}`);
      return { status: r.status, body: await r.text() };
    }, OWNER);
    assert.equal(asked.status, 403, asked.body.slice(0, 200));
    assert.equal(asked.body, REFUSED);
    await page.close();
  });

  it('refuses the consent to an image on a page from another origin', async () => {
    const [refusedBefore, givenBefore] = [await chainAnswers(node.port, 403), await chainAnswers(node.port, 200)];
    const page = await browser.newPage();
    await page.goto(`${site.url}image`, { waitUntil: 'load' });
    assert.equal(await page.evaluate(() => window.done), 'error');
    await page.close();
    // The node counted the image's request as refused, and signed nothing.
    await eventually('the refusal counted', async () => (await chainAnswers(node.port, 403)) === refusedBefore + 1);
    assert.equal(await chainAnswers(node.port, 200), givenBefore);
  });

  it("gives the consent to the node's own page opened from the address it printed", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(node.printedUrl);
    // The token leaves the address bar and stays with the tab.
    await eventually('the address without its token', async () => new URL(page.url()).hash === '');
    const asked = await page.evaluate(async (owner) => {
      const token = sessionStorage.getItem('l1.node-token');
      const r = await fetch(`/api/node/stake-proof/${owner}`, { headers: { 'X-Node-Token': token } });
      return { status: r.status, body: await r.text() };
    }, OWNER);
    assert.equal(asked.status, 200, asked.body.slice(0, 200));
    assert.match(asked.body, /^\{"proof":"[0-9a-f]+"\}$/);
    // The same request without the token is refused.
    const bare = await page.evaluate(async (owner) => (await fetch(`/api/node/stake-proof/${owner}`)).status, OWNER);
    assert.equal(bare, 403);
    await context.close();
  });
});
